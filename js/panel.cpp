/*
 * Gives scripts the global Panel object and the method table of the UI module, and feeds plot
 * figures with sample blocks. A Panel call goes from a guarded native function to the single Panel
 * instance, which writes the message to standard output. The UI functions draw nothing and hand
 * back simple answers. IQWidget stands apart: pushIQ puts copies of blocks into its bounded queue,
 * and copies still queued are freed with the widget.
 */
#include "js/panel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "js/taskset.h"

// ---------------------------------------------------------------------------
// Panel

Panel* Panel::getInstance() {
    static Panel instance;
    return &instance;
}

// Runs on the first getInstance call, so the task set does not know this extender before then.
Panel::Panel() { JSTaskSet::getInstance()->addJSExtender(this); }

void Panel::LCD(const char* text) {
    printf(">>>> Message to LCD Panel: [%s]\n", text ? text : "");
    fflush(stdout);
}

void Panel::sendInstructions(const char* text) { LCD(text); }

namespace {

duk_ret_t panel_lcd(duk_context* ctx) {
    if (duk_get_top(ctx) == 0) throw ScriptError{"Panel.lcd() error check parameters."};
    // A value that is not a string is shown as an empty message rather than converted.
    std::string text = duk_is_string(ctx, 0) ? duk_get_string(ctx, 0) : "";
    Panel::getInstance()->LCD(text.c_str());
    duk_push_true(ctx);
    return 1;
}

duk_ret_t panel_tx(duk_context* ctx) {
    if (duk_get_top(ctx) == 0) throw ScriptError{"Panel.tx() error check parameters."};
    // Only the boolean true switches on: tx(1) and tx("true") both send TX,OFF.
    bool on = duk_is_boolean(ctx, 0) && duk_get_boolean(ctx, 0);
    Panel::getInstance()->sendInstructions(on ? "TX,ON\n" : "TX,OFF\n");
    duk_push_true(ctx);
    return 1;
}

const jsbind::Method kPanelMethods[] = {
    {"lcd", jsbind::guard<panel_lcd>, DUK_VARARGS},
    {"tx", jsbind::guard<panel_tx>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

// The object is filled on the value stack before the last put makes it global; that put also pops
// it, so the stack is balanced again.
void Panel::configure(JSTask* task, duk_context* ctx) {
    duk_push_object(ctx);
    for (const jsbind::Method* m = kPanelMethods; m->name; m++) jsbind::putFunction(ctx, -1, m->name, m->fn, m->nargs);
    duk_push_number(ctx, 0.1);
    duk_put_prop_string(ctx, -2, "FLAG_VERSION");
    duk_put_global_string(ctx, "Panel");
    jsbind::setTask(ctx, task);
}

// ---------------------------------------------------------------------------
// UI

namespace {

duk_ret_t ui_hasGUI(duk_context* ctx) {
    duk_push_false(ctx);
    return 1;
}

// Answers 0 when the hidden wrapper global exists, -1 otherwise. The lookup pushes undefined even
// on a miss, so the pop is needed either way.
duk_ret_t ui_figure(duk_context* ctx) {
    bool registered = duk_get_global_string(ctx, TAVEX_HIDDEN("DUKUIWrapper"));
    duk_pop(ctx);
    duk_push_int(ctx, registered ? 0 : -1);
    return 1;
}

duk_ret_t ui_nothing(duk_context*) { return 0; }

const jsbind::Method kUIMethods[] = {
    {"hasGUI", jsbind::guard<ui_hasGUI>, 0},
    {"figure", jsbind::guard<ui_figure>, DUK_VARARGS},
    {"plot", jsbind::guard<ui_nothing>, 2},
    {"plotSamples", jsbind::guard<ui_nothing>, 2},
    {"scale", jsbind::guard<ui_nothing>, 3},
    {"centerMap", jsbind::guard<ui_nothing>, 2},
    {"zoomMap", jsbind::guard<ui_nothing>, 1},
    {"viewSat", jsbind::guard<ui_nothing>, DUK_VARARGS},
    {"addPOI", jsbind::guard<ui_nothing>, DUK_VARARGS},
    {"updatePOI", jsbind::guard<ui_nothing>, DUK_VARARGS},
    {"removePOI", jsbind::guard<ui_nothing>, DUK_VARARGS},
    {"inspect", jsbind::guard<ui_nothing>, 1},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* UIModule::methods() { return kUIMethods; }

// ---------------------------------------------------------------------------
// IQWidget

IQWidget::IQWidget(int type, long task_id) : type_(type), task_id_(task_id), queue_(new CpxSampleQueue(kMaxBlocks)) {}

IQWidget::~IQWidget() {
    while (CpxBlock* b = queue_->tryPop()) CpxBlockFree(b);
    // The queue goes last, once the loop has freed the copies in it.
    delete queue_;
}

void IQWidget::pushIQ(CpxBlock* block) {
    // Testing for room first spares a copy that would be dropped.
    if (!block || queue_->isFull()) return;
    CpxBlock* copy = CpxBlockCopy(block);
    if (!copy) return;
    // Another producer may have filled the queue since the check.
    if (!queue_->tryAdd(copy)) CpxBlockFree(copy);
}
