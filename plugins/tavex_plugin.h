// The binary interface between tavex and its plug-in libraries.
//
// A plug-in is a shared library loaded by the script global
// loadPluginLib(directory, name), which opens directory + name + ".so". It
// exports
//     extern "C" IPluginFactory* GetPluginFactory();       required
//     extern "C" void setTools(StackTools* tools);         optional, called once per load
// and ImportObject(library, className) then makes className a script
// constructor of the calling task.
//
// Every interface below is a table of virtual operations in the platform's
// standard layout (x86-64 Linux, Itanium C++ ABI): the order of the
// declarations is the slot order and part of the interface. Never reorder,
// insert or remove a declaration; a virtual destructor takes two slots.
//
// Plug-ins use the sample blocks, queues, mailboxes and FFT guard of the
// headers included here. CpxBlockAlloc, CpxBlockFree and the queues' wake-up
// lists are code of tavex's base library: link its position-independent
// static library (tavex_base) into the plug-in. Everything else is reached
// through the tables. (A plug-in built with the undefined-behaviour
// sanitizer needs -fno-sanitize=vptr: that check of a call through FFTWMT's
// table looks for FFTWMT's type information, which only the program has.)
#pragma once

#include <cstdint>

#include "base/cpxblock.h"
#include "base/messaging/mailbox.h"
#include "base/sample_queue.h"
#include "dsp/fftwmt.h"

class IJSClass;
class ITavexEnv;

// A plug-in method: called with the task's engine context, it reads its
// arguments and pushes its result through StackTools and returns the number
// of results it pushed (0: the script sees undefined, 1: the value on top).
using TavexMethod = int (*)(void* ctx);

// A byte buffer handed between tavex and a plug-in. getByteArray's records
// are malloc'ed: the plug-in frees data, then the record.
struct vmByteArray {
    int32_t length;  // bytes
    uint8_t* data;   // null when length is 0
};

// The library's factory; owned by the library.
class IPluginFactory {
public:
    virtual const char* name() = 0;                         // 0: the library's name
    virtual const char* version() = 0;                      // 1
    virtual uint64_t count() = 0;                           // 2: number of classes
    virtual const char* className(uint64_t index) = 0;      // 3: index 0 .. count-1
    virtual IJSClass* create(const char* className) = 0;    // 4: null for an unknown class

protected:
    ~IPluginFactory() = default;  // never deleted through this interface
};

// One importable class; owned by the library and never deleted by tavex (an
// imported class object stays in use for the rest of the process).
class IJSClass {
public:
    virtual void reserved0() {}                   // 0: not called by tavex
    virtual const char* name() = 0;               // 1: the script-visible class name
    virtual ~IJSClass() = default;                // 2 and 3: not called by tavex
    virtual void* create(ITavexEnv* env) = 0;     // 4: a new native instance (null allowed)
    virtual void release(void* instance) = 0;     // 5: deletes an instance made by create
    virtual void addMethods(ITavexEnv* env) = 0;  // 6: env->addMethod once per method
};

// The task's plug-in environment, valid for the task's life. Its
// operations are called on the task's thread: addMethod inside addMethods,
// the others inside a method of the class.
class ITavexEnv {
public:
    // 0: the native instance behind `this` when `this` is an object of the
    // named class made by the class whose method is running, else null.
    // Pushes `this` and a pointer value (both stay on the stack).
    virtual void* getInstance(const char* className) = 0;
    // 1: pushes `this` (a method returning 1 then returns the object). When
    // `this` is an object of the running method's class, `instance` becomes
    // its native instance, which tavex releases through the class's
    // release() when the object ends. The instance the object held before
    // is not released by tavex: from this call on it belongs to the plug-in,
    // which releases it (at once or later) or keeps using it. For any other
    // `this` nothing is stored and `instance` stays the plug-in's. Null does
    // nothing.
    virtual void pushInstance(void* instance) = 0;
    // 2: a method on the class's prototype. Without variableArguments the
    // method sees no arguments at all, whatever the script passes.
    virtual void addMethod(const char* name, TavexMethod function, bool variableArguments) = 0;
    virtual ~ITavexEnv() = default;  // 3 and 4
};

// The value-exchange tools, one object per process (handed to setTools).
// Slots 0 to 14 act on the calling task's engine context and are called
// only inside a plug-in method, on the task's thread. Index arguments are
// value-stack indices: 0 is the first argument, negative ones count from
// the top. The operations that throw into the script do not return: keep no
// object with a destructor alive across them.
class StackTools {
public:
    // 0: throws text (when not null), else the value on top of the stack.
    virtual void throwException(void* ctx, const char* text) = 0;
    virtual int getStackSize(void* ctx) = 0;  // 1
    // 2: NaN when the value is no number. Every get slot throws "Invalid
    // stack request from plugin" for an index that names no value.
    virtual double getDouble(void* ctx, int index) = 0;
    virtual void pushDouble(void* ctx, double value) = 0;  // 3
    virtual int getInt(void* ctx, int index) = 0;           // 4: clamped; 0 when no number
    virtual void pushInt(void* ctx, int value) = 0;         // 5
    virtual bool getBool(void* ctx, int index) = 0;         // 6: false when no boolean
    virtual void pushBool(void* ctx, bool value) = 0;       // 7
    // 8: the engine's text, valid while the value stays on the stack; null
    // when the value is no text.
    virtual const char* getString(void* ctx, int index) = 0;
    virtual void pushString(void* ctx, const char* text) = 0;  // 9: a copy; null pushes null
    // 10: a copy of the samples and metadata of the IQData object at index,
    // keeping its block id; the plug-in frees it with CpxBlockFree.
    virtual CpxBlock* getIQData(void* ctx, int index) = 0;
    // 11: a new IQData object holding a copy of block; the block stays the plug-in's.
    virtual void pushIQData(void* ctx, CpxBlock* block) = 0;
    // 12: a copy of the buffer (plain buffer, ArrayBuffer or view) at index.
    virtual vmByteArray* getByteArray(void* ctx, int index) = 0;
    // 13: a new buffer holding a copy of array's bytes; the array stays the plug-in's.
    virtual void pushByteArray(void* ctx, vmByteArray* array) = 0;
    // 14: the native instance behind `this` when `this` is an object of the
    // running method's class, else null. Pushes `this` and a pointer value.
    virtual void* getObject(void* ctx) = 0;
    // 15: the block queue of the named sample queue, made (25 blocks) when
    // missing and create is set; null otherwise. It stays usable for the
    // rest of the process, also once the queue's name is deleted.
    virtual CpxSampleQueue* getQueue(const char* name, bool create) = 0;
    virtual FFTWMT* getFFTWHelper() = 0;  // 16: the process-wide FFT plan guard
    // 17: the mailbox of that name, made without owner task when missing.
    // It stays usable for the rest of the process; once its owner has ended
    // (ownerless boxes: with the boot task) no one else finds it by name.
    virtual TMBox* getMBox(const char* name) = 0;

protected:
    ~StackTools() = default;  // the process's own object
};
