/*
 * Lets a plug-in library work on the script engine's value stack and reach shared queues and
 * mailboxes without including the engine's types: the context travels as a void pointer and is
 * cast back here. Calls that read by index check it first and throw into the script when it is out
 * of range. IQ blocks and byte arrays are handed out as separate copies, so the plug-in never
 * writes into the script's memory. Queues and mailboxes go out as raw pointers, kept alive by
 * shared pointers stored in two maps under one mutex.
 */
#include "plugins/stack_tools.h"

#include <duktape.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/messaging/postmaster.h"
#include "js/binding.h"
#include "objects/iqdata.h"
#include "plugins/tavex_env.h"
#include "radio/iq_queue.h"

namespace {

inline duk_context* C(void* ctx) { return static_cast<duk_context*>(ctx); }

// The engine's long jump leaves the plug-in's frames: nothing with a
// destructor may be alive in ours.
[[noreturn]] void throwText(duk_context* ctx, const char* text) {
    // The thrown value is a plain string, not an Error object, so a script's catch receives the
    // text itself.
    duk_push_string(ctx, text);
    duk_throw_raw(ctx);
    __builtin_unreachable();  // the engine's throw does not return
}

// The engine's getters answer a missing value with a default such as NaN or 0, which would hide a
// missing argument. Negative indexes count from the top: with two values on the stack, 0, 1, -1
// and -2 pass, 2 and -3 throw.
void checkIndex(duk_context* ctx, int index) {
    if (!duk_is_valid_index(ctx, index)) throwText(ctx, "Invalid stack request from plugin");
}

} // namespace

// With null text the value already on top of the stack is thrown; an empty stack gets undefined
// first, because the throw needs a value to take.
void SystemStackTools::throwException(void* ctx, const char* text) {
    duk_context* c = C(ctx);
    if (text) duk_push_string(c, text);
    else if (duk_get_top(c) == 0) duk_push_undefined(c);
    duk_throw_raw(c);
}

int SystemStackTools::getStackSize(void* ctx) { return int(duk_get_top(C(ctx))); }

double SystemStackTools::getDouble(void* ctx, int index) {
    checkIndex(C(ctx), index);
    return duk_get_number(C(ctx), index);  // NaN for anything but a number
}

void SystemStackTools::pushDouble(void* ctx, double value) { duk_push_number(C(ctx), value); }

int SystemStackTools::getInt(void* ctx, int index) {
    checkIndex(C(ctx), index);
    return int(duk_get_int(C(ctx), index));  // clamped; 0 for anything but a number
}

void SystemStackTools::pushInt(void* ctx, int value) { duk_push_int(C(ctx), value); }

bool SystemStackTools::getBool(void* ctx, int index) {
    checkIndex(C(ctx), index);
    // No coercion: the number 1 reads as false.
    return duk_get_boolean(C(ctx), index) != 0;
}

void SystemStackTools::pushBool(void* ctx, bool value) { duk_push_boolean(C(ctx), value); }

// The engine owns the returned text, valid only while the string stays reachable there. A value
// that is not a string gives null, without conversion.
const char* SystemStackTools::getString(void* ctx, int index) {
    checkIndex(C(ctx), index);
    // A symbol is a string inside the engine, but no text for the script.
    if (duk_is_symbol(C(ctx), index)) return nullptr;
    return duk_get_string(C(ctx), index);
}

void SystemStackTools::pushString(void* ctx, const char* text) {
    if (text) duk_push_string(C(ctx), text);
    else duk_push_null(C(ctx));
}

CpxBlock* SystemStackTools::getIQData(void* ctx, int index) {
    duk_context* c = C(ctx);
    checkIndex(c, index);
    if (!IQData::isInstanceOf(c, index)) throwText(c, "Invalid stack request #1 from plugin : no IQData present");
    // Pinned by the running call: a finalizer cannot free it meanwhile.
    IQData* iq = IQData::popfromstack(c, index);
    if (!iq) return nullptr;
    const CpxBlock* src = iq->getDataRef(false);
    if (!src) throwText(c, "Invalid stack request #2 from plugin : no IQData present");
    const size_t width = iqSampleWidth(src->type);
    if (width == 0) return nullptr;
    // Never below the length: capacity 0 with length 4096 gives 4096. The length is capped before
    // the cast so that it cannot turn negative.
    const int capacity = std::max(src->capacity, int32_t(std::min<uint32_t>(src->length, INT32_MAX)));
    CpxBlock* copy = CpxBlockAlloc(capacity, src->channels, src->type);
    if (!copy) return nullptr;
    copy->id = src->id;  // the copy is the source's block to the plug-in
    copy->from_stream = src->from_stream;
    CpxBlockCopyMetadata(copy, src);
    copy->scale = src->scale;
    copy->offset = src->offset;
    copy->length = src->length;
    if (src->attributes) {
        copy->attributes = strdup(src->attributes);
        if (!copy->attributes) {
            CpxBlockFree(copy);
            return nullptr;
        }
    }
    // Length counts samples per channel: 1000 samples in 2 channels of 8 bytes each copy 16000
    // bytes.
    if (src->data && src->length > 0)
        memcpy(copy->data, src->data, size_t(src->length) * src->channels * width);
    return copy;
}

// A null block or a context without a task pushes nothing, so the stack may not have grown
// afterwards.
void SystemStackTools::pushIQData(void* ctx, CpxBlock* block) {
    duk_context* c = C(ctx);
    JSTask* task = jsbind::taskOf(c);
    if (!block || !task) return;
    IQData* iq = IQData::createonstack(c, task);
    if (iq) iq->setFromIQData(block, 0, block->length, 0, 0);
}

vmByteArray* SystemStackTools::getByteArray(void* ctx, int index) {
    duk_context* c = C(ctx);
    checkIndex(c, index);
    if (!duk_is_buffer_data(c, index)) throwText(c, "Wrong data type in stack");
    // Allocated only after the checks that throw, since the long jump would leak it.
    auto* array = static_cast<vmByteArray*>(malloc(sizeof(vmByteArray)));
    if (!array) return nullptr;
    array->length = 0;
    array->data = nullptr;
    duk_size_t size = 0;
    const void* bytes = duk_get_buffer_data(c, index, &size);
    if (!bytes || size == 0 || size > size_t(INT32_MAX)) return array;
    array->data = static_cast<uint8_t*>(malloc(size));
    if (!array->data) return array;
    memcpy(array->data, bytes, size);
    // Set last: empty, oversized or unallocatable data leaves length 0 and a null pointer.
    array->length = int32_t(size);
    return array;
}

void SystemStackTools::pushByteArray(void* ctx, vmByteArray* array) {
    if (!array) return;
    // A negative length counts as zero.
    const size_t size = array->length > 0 ? size_t(array->length) : 0;
    void* buf = duk_push_fixed_buffer(C(ctx), size);
    if (size && array->data) memcpy(buf, array->data, size);
}

void* SystemStackTools::getObject(void* ctx) {
    duk_context* c = C(ctx);
    TavexEnv* env = TavexEnv::getEnv(c);
    if (env) return env->objectOfThis(c);
    duk_push_this(c);
    duk_push_pointer(c, nullptr);
    return nullptr;
}

CpxSampleQueue* SystemStackTools::getQueue(const char* name, bool create) {
    if (!name) return nullptr;
    std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, create);
    if (!q) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by address, so asking again for the same queue adds no second entry.
    queues_.emplace(q.get(), q);
    return q->getQueue();
}

FFTWMT* SystemStackTools::getFFTWHelper() { return FFTWMT::getInstance(); }

TMBox* SystemStackTools::getMBox(const char* name) {
    if (!name || !*name) return nullptr;
    PostMaster* pm = PostMaster::getInstance();
    std::shared_ptr<MailBox> box = pm->findBox(name);
    // Made for no task (owner 0): it goes with the boot task. Another
    // thread may make it first.
    if (!box) box = pm->createBoxFor(0, name, nullptr);
    if (!box) box = pm->findBox(name);
    if (!box) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.emplace(box.get(), box);
    return box.get();
}
