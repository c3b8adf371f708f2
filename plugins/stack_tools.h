// The process's value-exchange tools handed to every plug-in library.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "plugins/tavex_plugin.h"

class IQQueue;
class MailBox;

class SystemStackTools final : public StackTools {
public:
    SystemStackTools() = default;
    ~SystemStackTools() = default;
    SystemStackTools(const SystemStackTools&) = delete;
    SystemStackTools& operator=(const SystemStackTools&) = delete;

    void throwException(void* ctx, const char* text) override;
    int getStackSize(void* ctx) override;
    double getDouble(void* ctx, int index) override;
    void pushDouble(void* ctx, double value) override;
    int getInt(void* ctx, int index) override;
    void pushInt(void* ctx, int value) override;
    bool getBool(void* ctx, int index) override;
    void pushBool(void* ctx, bool value) override;
    const char* getString(void* ctx, int index) override;
    void pushString(void* ctx, const char* text) override;
    CpxBlock* getIQData(void* ctx, int index) override;
    void pushIQData(void* ctx, CpxBlock* block) override;
    vmByteArray* getByteArray(void* ctx, int index) override;
    void pushByteArray(void* ctx, vmByteArray* array) override;
    void* getObject(void* ctx) override;
    CpxSampleQueue* getQueue(const char* name, bool create) override;
    FFTWMT* getFFTWHelper() override;
    TMBox* getMBox(const char* name) override;

private:
    // Every queue and mailbox handed out stays alive until the process
    // ends, whatever the registries do with its name: a plug-in keeps the
    // pointer as long as it likes.
    std::mutex mutex_;
    std::map<IQQueue*, std::shared_ptr<IQQueue>> queues_;
    std::map<MailBox*, std::shared_ptr<MailBox>> boxes_;
};
