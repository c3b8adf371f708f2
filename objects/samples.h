// Samples: one block of real float samples behind the script class
// "FloatData" (demodulated audio, the I or Q part of an IQData, ...).
//
// Used from its task's thread only, so it has no lock.
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "js/binding.h"
#include "base/cpxblock.h"

class JSTask;

class Samples : public jsbind::ScriptClass<Samples> {
public:
    static constexpr const char* kScriptName = "FloatData";
    static constexpr const char* kFactoryTag = "FloatData";
    static constexpr int kConstructorArgs = 1;  // new FloatData(name)

    // Class-wide object counter; the first object gets 0.
    static std::atomic<int32_t> seq_gen;

    Samples();  // no block, no task
    Samples(duk_context* ctx, JSTask* task, const char* name = "no_name");
    ~Samples();
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;

    // ---- script glue ------------------------------------------------------
    // A new empty object named "no_name" wrapped in a new script object left
    // on the stack; null (nothing pushed) when "FloatData" is not registered.
    static Samples* createonstack(duk_context* ctx, JSTask* task);
    static const jsbind::Method* methods();
    static Samples* construct(duk_context* ctx, JSTask* task, bool from_native);

    int32_t getId() const { return id_; }
    JSTask* getTask() const { return task_; }
    void setName(const char* name);  // null is ignored
    const std::string& getName() const { return name_; }
    // Prints "my name is : <name>" when the object has one.
    void printName() const;

    // ---- samples ------------------------------------------------------------
    // Frees the held block and takes the given one (may be null).
    void setFloatData(FloatBlock* block);
    // The held block, lent (it stays the object's), or null.
    const FloatBlock* getFloatData() const { return block_; }

    int getLength() const;           // 0 without block
    // Shrinks (length only) or grows (zero-filled) the block, or makes one of
    // n zeros at rate 0. False when refused: n < 0, too large, no memory.
    bool setLength(long n);
    float getSampleRate() const;     // Hz, 0 without block
    void setSampleRate(float hz);    // nothing without block
    int64_t getTimestamp() const;    // ms, 0 without block
    float get(unsigned index) const; // 0 out of range
    void set(unsigned index, float value);

    // A one-channel 16-bit PCM WAV file at the rate truncated to an integer,
    // holding every sample (clipped to full scale). The path goes through the
    // task's loader when that one stores files. False when nothing was saved.
    bool saveToFile(const char* path);

private:
    int32_t id_;
    duk_context* ctx_ = nullptr;
    std::string name_;
    JSTask* task_ = nullptr;
    FloatBlock* block_ = nullptr;
};
