// The rack front-panel link (simulated on standard output) and the headless
// plotting module.
#pragma once

#include <duktape.h>

#include <cstdint>

#include "js/binding.h"
#include "js/jstask.h"
#include "base/sample_queue.h"

class Panel : public JSExtender {
public:
    static Panel* getInstance();
    void configure(JSTask* task, duk_context* ctx) override;
    void LCD(const char* text);
    void sendInstructions(const char* text);

private:
    Panel();
};

// "UI": accepts every call and draws nothing, since the system is headless.
struct UIModule {
    static constexpr const char* kScriptName = "UI";
    static constexpr const char* kWrapperName = "DUKUIWrapper";
    static const jsbind::Method* methods();

    // A headless system has no figures to give.
    static int allocPlotFigure() { return 0; }
    static int allocInspectorFigure(const char*) { return 0; }
};

// The sample feed of one plot figure of a graphical front end: keeps copies
// of at most kMaxBlocks blocks until a consumer takes them.
class IQWidget {
public:
    static constexpr int kMaxBlocks = 10;

    IQWidget(int type, long task_id);
    virtual ~IQWidget();
    IQWidget(const IQWidget&) = delete;
    IQWidget& operator=(const IQWidget&) = delete;

    // Queues a copy of the block; skipped while the queue is full. The caller
    // keeps its block.
    virtual void pushIQ(CpxBlock* block);

    int getType() const { return type_; }
    long getTaskID() const { return task_id_; }
    CpxSampleQueue* getQueue() { return queue_; }

private:
    int32_t type_;
    int64_t task_id_;
    CpxSampleQueue* queue_;
};
