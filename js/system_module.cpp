/*
 * Exposes operating system and process services to scripts as Duktape C functions: running
 * programs, listing and killing tasks, disk, memory, network, GPS and GPU queries, and power
 * control. The functions take their arguments from the value stack, call the task registry,
 * VMSystem or the system directly, and mostly leave one result on top. No state is kept here
 * between calls; it lives in the JSTaskSet and VMSystem singletons and in the process itself.
 * Listings handed over as raw pointers are copied and freed before result objects are built,
 * because a Duktape error can leave a function midway. Running a program takes the longest path:
 * options are read under protection, the run can be stopped, and its outputs must fit in the
 * task's heap.
 */
#include "js/system_module.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "base/gpsposition.h"
#include "base/log_limit.h"
#include "js/jstask.h"
#include "js/script_values.h"
#include "base/sysinfo.h"
#include "js/taskset.h"
#include "base/clock.h"
#include "js/vmsystem.h"

namespace {

void pushBool(duk_context* ctx, bool v) { duk_push_boolean(ctx, v ? 1 : 0); }

// Plain copy of one interface's texts, so that the VMNic objects can be deleted before anything is
// pushed.
struct NicEntry {
    std::string ip, mac, name;
};

// ---------------------------------------------------------------------------
// Working directory, programs, tasks

duk_ret_t sys_cwd(duk_context* ctx) {
    // The working directory belongs to the whole process, so a change here moves relative paths
    // for every task. An empty path gives false without calling chdir.
    std::string path = jsbind::requireString(ctx, 0);
    pushBool(ctx, !path.empty() && chdir(path.c_str()) == 0);
    return 1;
}

// Has the same three fields as a successful result, so a script can read stdout and stderr without
// testing exec first.
duk_ret_t makeExecFailure(duk_context* ctx, void*) {
    duk_push_object(ctx);
    duk_push_false(ctx);
    duk_put_prop_string(ctx, -2, "exec");
    duk_push_string(ctx, "");
    duk_put_prop_string(ctx, -2, "stdout");
    duk_push_string(ctx, "");
    duk_put_prop_string(ctx, -2, "stderr");
    return 1;
}

// Protected: a full heap must not jump over the caller's C++ objects.
duk_ret_t pushExecFailure(duk_context* ctx) {
    // On failure duk_safe_call leaves the error value in the result's place; it is popped to keep
    // the stack balanced before the C++ exception takes over.
    if (duk_safe_call(ctx, makeExecFailure, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        duk_pop(ctx);
        throw std::bad_alloc();
    }
    return 1;
}

// Reads the options object (getters may run script code and throw, so this
// runs protected) into [command, workingdir, args]; args is undefined when
// absent, false when not an array, else an array of the leading texts.
duk_ret_t readExecOptions(duk_context* ctx, void*) {
    // duk_safe_call runs in the caller's stack frame, so the options object is found from the top
    // and its index fixed before more values are pushed.
    duk_idx_t opts = duk_normalize_index(ctx, -1);
    duk_idx_t out = duk_push_array(ctx);
    duk_get_prop_string(ctx, opts, "command");
    duk_put_prop_index(ctx, out, 0);
    duk_get_prop_string(ctx, opts, "workingdir");
    duk_put_prop_index(ctx, out, 1);
    duk_get_prop_string(ctx, opts, "args");
    if (duk_is_array(ctx, -1)) {
        duk_idx_t src = duk_normalize_index(ctx, -1);
        // Elements are copied from index 0 up to the first one that is not a text, so the copy has
        // no gaps: ["-l", 5, "x"] becomes ["-l"].
        duk_idx_t texts = duk_push_array(ctx);
        duk_size_t n = duk_get_length(ctx, src);
        for (duk_size_t i = 0; i < n; i++) {
            duk_get_prop_index(ctx, src, duk_uarridx_t(i));
            // An element that is not a text ends the vector at its place.
            if (!duk_is_string(ctx, -1)) {
                duk_pop(ctx);
                break;
            }
            duk_put_prop_index(ctx, texts, duk_uarridx_t(i));
        }
        // Leaves the copy on top, where the other branches leave undefined or false, so one store
        // below serves all three cases.
        duk_remove(ctx, src);
    } else if (!duk_is_undefined(ctx, -1)) {
        // A null counts as present but not an array, so it becomes false as well. sys_exec
        // recognises this marker by its boolean type.
        duk_pop(ctx);
        duk_push_false(ctx);
    }
    duk_put_prop_index(ctx, out, 2);
    return 1;
}

// A value that is not a text reads as empty, and a text is cut at its first zero byte. The stack
// is left as it was, so a caller may pass a relative index such as -1 repeatedly.
std::string textAt(duk_context* ctx, duk_idx_t arr, duk_uarridx_t i) {
    duk_get_prop_index(ctx, arr, i);
    std::string text = duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    duk_pop(ctx);
    return text;
}

// [stdout stderr] -> the result object of a run.
duk_ret_t wrapExecResult(duk_context* ctx, void*) {
    // With the new object on top, stdout sits at -3 and stderr at -2. Each put pops the value
    // pushed before it, so these offsets stay valid throughout.
    duk_push_object(ctx);
    duk_push_true(ctx);
    duk_put_prop_string(ctx, -2, "exec");
    duk_dup(ctx, -3);
    duk_put_prop_string(ctx, -2, "stdout");
    duk_dup(ctx, -2);
    duk_put_prop_string(ctx, -2, "stderr");
    return 1;
}

// Used after the program was launched, so exec false in this case does not mean that the program
// had no effect.
duk_ret_t refuseExecOutput(duk_context* ctx, const std::string& path) {
    printf("System.exec( %s ) output does not fit in the task's heap, refused\n", path.c_str());
    fflush(stdout);
    return pushExecFailure(ctx);
}

// Works in stages: read the options, build the command, check that the file exists, run it, then
// turn its outputs into a result object. Most refusals return the failure object; an error thrown
// by a getter and a runtime_error from the run reach the script as errors.
duk_ret_t sys_exec(duk_context* ctx) {
    if (!duk_is_object(ctx, 0)) return pushExecFailure(ctx);
    duk_dup(ctx, 0);
    // Passes on the error a getter threw. This happens before the C++ strings below exist, so the
    // jump out skips no destructors of theirs.
    if (duk_safe_call(ctx, readExecOptions, nullptr, 1, 1) != DUK_EXEC_SUCCESS) duk_throw(ctx);
    duk_idx_t opts = duk_normalize_index(ctx, -1);

    std::string command = textAt(ctx, opts, 0);
    std::string workingdir = textAt(ctx, opts, 1);
    if (command.empty()) return pushExecFailure(ctx);
    // workingdir is simply put in front: "/opt/app" and "run.sh" give "/opt/app/run.sh", and an
    // absolute command gets the prefix too.
    std::string path = workingdir.empty() ? command : workingdir + "/" + command;

    Command cmd;
    // More than the heap could never become a text of the task.
    cmd.max_output = JSTask::kHeapLimit;
    cmd.path = path;
    // The first argument is the program's own path, as argv[0] is by convention; the script's
    // texts follow it.
    cmd.args.push_back(path);
    duk_get_prop_index(ctx, opts, 2);
    // Any boolean here is the marker from readExecOptions. Even args: true arrives as false, so
    // the value itself need not be looked at.
    bool bad_args = duk_is_boolean(ctx, -1);
    if (duk_is_array(ctx, -1)) {
        duk_size_t n = duk_get_length(ctx, -1);
        for (duk_size_t i = 0; i < n; i++) cmd.args.push_back(textAt(ctx, -1, duk_uarridx_t(i)));
    }
    duk_pop(ctx);
    // "args" that is not an array cannot say what to run: refuse rather
    // than report a run that never happened.
    if (bad_args) return pushExecFailure(ctx);

    struct stat st;
    // The path is checked as it stands, without a PATH search: a bare "ls" must exist in the
    // process's current directory.
    if (stat(path.c_str(), &st) != 0) {
        TAVEX_LOG_LIMITED_FOR(stdout, path, "System.exec( %s ) file does not exist\n", path.c_str());
        return pushExecFailure(ctx);
    }

    // The task shows as waiting while the program runs, and both ways out of the try block set it
    // back to running. A context without a task skips the marking.
    JSTask* task = JSTask::fromContext(ctx);
    if (task) task->markState(DukThread::tsWaiting);
    Command::Outcome outcome;
    try {
        // currentStop() is evaluated once, when the lambda is created, and the lambda keeps that
        // result. With a null stop the callback never asks for an end.
        outcome = cmd.execute([stop = currentStop()] { return stop && stop->shouldStop(); });
    } catch (const std::runtime_error& e) {
        if (task) task->markState(DukThread::tsRunning);
        throw ScriptError{e.what()};
    }
    if (task) task->markState(DukThread::tsRunning);  // "Task killed" when stopped
    if (outcome == Command::Outcome::TooLarge) return refuseExecOutput(ctx, path);
    if (outcome != Command::Outcome::Finished) {
        printf("System.exec( %s ) could not be started: %s\n", path.c_str(), cmd.start_error.c_str());
        fflush(stdout);
        return pushExecFailure(ctx);
    }
    // Both texts first, so that a heap too small for them leaves no object
    // half made; NUL bytes stay part of the texts.
    if (!tryPushOutsideText(ctx, cmd.output)) return refuseExecOutput(ctx, path);
    // stdout is already on the stack at this point and is dropped before the failure object is
    // built.
    if (!tryPushOutsideText(ctx, cmd.errors)) {
        duk_pop(ctx);
        return refuseExecOutput(ctx, path);
    }
    // The call consumes both texts whether or not it succeeds, so after a failure only the error
    // value remains to be popped.
    if (duk_safe_call(ctx, wrapExecResult, nullptr, 2, 1) != DUK_EXEC_SUCCESS) {
        duk_pop(ctx);
        return refuseExecOutput(ctx, path);
    }
    return 1;
}

// The registry hands over a list of separately allocated descriptors, which this function must
// delete along with the list.
duk_ret_t sys_ps(duk_context* ctx) {
    std::unique_ptr<std::vector<TaskDescriptor*>> list(JSTaskSet::getInstance()->getTaskDef());
    std::vector<TaskDescriptor> tasks;
    for (TaskDescriptor* d : *list) {
        tasks.push_back(*d);
        delete d;
    }
    // From here on only values owned by local objects remain, so the many pushes below hold no raw
    // pointer that needs deleting. Ids and sizes become doubles, which are exact for integers up
    // to 2^53.
    list.reset();
    duk_idx_t arr = duk_push_array(ctx);
    duk_uarridx_t i = 0;
    for (const TaskDescriptor& d : tasks) {
        duk_push_object(ctx);
        duk_push_string(ctx, "task_descriptor");
        duk_put_prop_string(ctx, -2, "data_type");
        duk_push_number(ctx, double(d.tid));
        duk_put_prop_string(ctx, -2, "tid");
        duk_push_number(ctx, double(d.parent_tid));
        duk_put_prop_string(ctx, -2, "parent_tid");
        duk_push_number(ctx, double(d.running_ms));
        duk_put_prop_string(ctx, -2, "running_time");
        pushBool(ctx, d.has_mailbox);
        duk_put_prop_string(ctx, -2, "hasMailBoxes");
        duk_push_number(ctx, double(d.bytes_in_use));
        duk_put_prop_string(ctx, -2, "total_allocated");
        duk_push_number(ctx, double(d.second_counter));
        duk_put_prop_string(ctx, -2, "max_total_allocated");
        pushOutsideText(ctx, d.name);
        duk_put_prop_string(ctx, -2, "task_name");
        duk_push_int(ctx, int(d.state));
        duk_put_prop_string(ctx, -2, "task_state");
        duk_put_prop_index(ctx, arr, i++);
    }
    return 1;
}

// A negative id gives false without asking the registry.
duk_ret_t sys_kill(duk_context* ctx) {
    int64_t tid = requireTaskId(ctx, 0, "System.kill()");
    pushBool(ctx, tid >= 0 && JSTaskSet::getInstance()->kill(tid));
    return 1;
}

// ---------------------------------------------------------------------------
// File systems, memory, CPU, network

duk_ret_t sys_isMounted(duk_context* ctx) {
    // An argument that is not a text gives false instead of an error; sys_mkFifo does the same.
    pushBool(ctx, duk_is_string(ctx, 0) && isMountPoint(duk_get_string(ctx, 0)));
    return 1;
}

// The result is a percentage, not a byte count: 37.5 percent used gives 62.5.
duk_ret_t sys_getFreeSpace(duk_context* ctx) {
    if (duk_get_top(ctx) == 0)
        throw ScriptError{"Runtime Error System.getFreeSpace(string file) needs a argument, check doc\n"};
    // -1 when there is nothing to measure, as getCpuLoad reports a failed reading.
    duk_size_t len = 0;
    // Duktape counts symbols as strings, so they are excluded explicitly. The length is fetched to
    // detect zero bytes inside the text.
    const char* path = duk_is_string(ctx, 0) && !duk_is_symbol(ctx, 0) ? duk_get_lstring(ctx, 0, &len) : nullptr;
    struct statvfs st;
    // The tests run in this order so that strlen never sees a null path. A text with an inner zero
    // byte is refused, since statvfs would measure a shorter path than the one given. File systems
    // without blocks, such as proc, have no meaningful percentage.
    if (!path || strlen(path) != len || statvfs(path, &st) != 0 || st.f_blocks == 0) {
        duk_push_int(ctx, -1);
        return 1;
    }
    float used = VMSystem::getInstance()->getDevicePrctUse(path);
    duk_push_number(ctx, double(100.0f - used));
    return 1;
}

duk_ret_t sys_getRamUSed(duk_context* ctx) {
    duk_push_number(ctx, double(getRamUse()));
    return 1;
}

duk_ret_t sys_getCpuLoad(duk_context* ctx) {
    duk_push_number(ctx, double(getCPULoad()));
    return 1;
}

duk_ret_t sys_mkFifo(duk_context* ctx) {
    pushBool(ctx, duk_is_string(ctx, 0) && makeFifo(duk_get_string(ctx, 0)));
    return 1;
}

duk_ret_t sys_nics(duk_context* ctx) {
    std::vector<NicEntry> nics;
    {
        // The list and its entries are freed by the end of this block, before the first Duktape
        // call.
        std::unique_ptr<std::vector<VMNic*>> list(VMSystem::getInstance()->getNICs());
        for (VMNic* n : *list) {
            nics.push_back(NicEntry{n->address, n->hw_address_text, n->name});
            delete n;
        }
    }
    duk_idx_t arr = duk_push_array(ctx);
    for (size_t i = 0; i < nics.size(); i++) {
        duk_push_object(ctx);
        pushOutsideText(ctx, nics[i].ip);
        duk_put_prop_string(ctx, -2, "ip");
        pushOutsideText(ctx, nics[i].mac);
        duk_put_prop_string(ctx, -2, "mac");
        pushOutsideText(ctx, nics[i].name);
        duk_put_prop_string(ctx, -2, "name");
        duk_put_prop_index(ctx, arr, duk_uarridx_t(i));
    }
    return 1;
}

// ---------------------------------------------------------------------------
// GPS

duk_ret_t sys_GPSConnect(duk_context* ctx) {
    // Only a call without arguments is an error. A missing speed means 9600, while a port that is
    // not a text or an unusable speed gives false.
    if (duk_get_top(ctx) == 0)
        throw ScriptError{"Runtime Error System.GPSConnect(port,speed) needs 2 arguments, check doc\n"};
    if (!duk_is_string(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    int rate = 9600;
    if (duk_get_top(ctx) > 1) {
        double v = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 0.0;
        // Converting a NaN or an out-of-range double to int is undefined in C++, so NaN becomes 0
        // and large values are clamped first. Fractions are cut: 4800.9 gives 4800, and 0.5 gives
        // 0, which is refused below. A speed given as the text "9600" also counts as 0.
        rate = v != v ? 0 : v >= double(INT_MAX) ? INT_MAX : v <= double(INT_MIN) ? INT_MIN : int(v);
    }
    if (rate < 1) {
        duk_push_false(ctx);
        return 1;
    }
    VMSystem* sys = VMSystem::getInstance();
    sys->attachGPSDevice(duk_get_string(ctx, 0), rate);
    // The answer is VMSystem's state after the attempt, not a result of attachGPSDevice.
    pushBool(ctx, sys->hasGPS());
    return 1;
}

duk_ret_t sys_GPSAvail(duk_context* ctx) {
    pushBool(ctx, VMSystem::getInstance()->hasGPS());
    return 1;
}

duk_ret_t sys_GPSValidNMEA(duk_context* ctx) {
    pushBool(ctx, VMSystem::getInstance()->hasValidNMEAFrames());
    return 1;
}

// Without a position the result is an empty object, so a script should test for the fix field
// before using coordinates.
duk_ret_t sys_GPSInfos(duk_context* ctx) {
    GPSPosition* pos = VMSystem::getInstance()->getGPSPosition();
    if (!pos) {
        duk_push_object(ctx);
        return 1;
    }
    // The position is copied and released with free() before any push, so an error while building
    // the result cannot leak it.
    GPSPosition p = *pos;
    free(pos);
    // Guarantees an end for the strlen below, whatever the receiver's data put into the array.
    p.gps_time[sizeof p.gps_time - 1] = '\0';
    char now[64];
    time_t t = time(nullptr);
    struct tm local;
    // The reentrant form writes to a local struct instead of the buffer that localtime shares
    // between threads.
    localtime_r(&t, &local);
    strftime(now, sizeof now, "%Y/%m/%d %H:%M:%S", &local);

    duk_push_object(ctx);
    pushBool(ctx, p.locked != 0);
    duk_put_prop_string(ctx, -2, "fix");
    duk_push_number(ctx, p.latitude);
    duk_put_prop_string(ctx, -2, "latitude_N");
    duk_push_number(ctx, p.longitude);
    duk_put_prop_string(ctx, -2, "longitude_E");
    duk_push_number(ctx, p.altitude);
    duk_put_prop_string(ctx, -2, "altitude_m");
    duk_push_number(ctx, p.speed);
    duk_put_prop_string(ctx, -2, "speed_kmh");
    duk_push_number(ctx, p.travel_angle);
    duk_put_prop_string(ctx, -2, "travel_angle_north");
    duk_push_string(ctx, now);
    duk_put_prop_string(ctx, -2, "system_time");
    duk_push_number(ctx, double(getTimeStamp()));
    duk_put_prop_string(ctx, -2, "sys_timestamp");
    pushOutsideText(ctx, p.gps_time, strlen(p.gps_time));
    duk_put_prop_string(ctx, -2, "gps_timestamp");
    return 1;
}

// ---------------------------------------------------------------------------
// Web root, GPUs, power

duk_ret_t sys_getWebRoot(duk_context* ctx) {
    pushOutsideText(ctx, VMSystem::getInstance()->getWebRoot());
    return 1;
}

duk_ret_t sys_setWebRoot(duk_context* ctx) {
    // Converts the argument in place, so 42 becomes "42". If the conversion itself fails, Duktape
    // supplies the error's text instead of throwing.
    const char* text = duk_get_top(ctx) > 0 ? duk_safe_to_string(ctx, 0) : nullptr;
    if (!text || !*text) throw ScriptError{"Runtime Error System.setWebRoot(string) needs a argument, check doc\n"};
    pushBool(ctx, VMSystem::getInstance()->setWebRoot(text));
    return 1;
}

duk_ret_t sys_getGPUCount(duk_context* ctx) {
    duk_push_int(ctx, VMSystem::getInstance()->countGPU());
    return 1;
}

// The missing argument and the absence of GPUs are reported as errors before the id is read.
// VMSystem returns 0 for success, which becomes true here.
duk_ret_t sys_setDefaultGPU(duk_context* ctx) {
    if (duk_get_top(ctx) == 0) throw ScriptError{"Runtime Error System.setDefaultGPU(int) needs a argument, check doc\n"};
    VMSystem* sys = VMSystem::getInstance();
    if (sys->countGPU() < 1) throw ScriptError{"Runtime Error System.setDefaultGPU() no GPU available\n"};
    int64_t id = jsbind::requireInteger(ctx, 0);
    pushBool(ctx, sys->setDefaultGPU(int(id)) == 0);
    return 1;
}

// reboot() does not flush file data by itself, so sync() must come first or unwritten changes may
// be lost. On success the call does not return; if the system refuses it, the script just gets
// undefined.
duk_ret_t sys_PowerOFF(duk_context*) {
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}

// Same order and outcome as sys_PowerOFF, but restarts the machine.
duk_ret_t sys_Reboot(duk_context*) {
    sync();
    reboot(RB_AUTOBOOT);
    return 0;
}

// Each row holds the script name, the guarded function and its argument count; a null row ends the
// table. DUK_VARARGS is needed where a function checks duk_get_top: with a fixed count Duktape
// pads missing arguments with undefined, so an omitted argument could not be noticed. The guard
// wrapper matters because the bodies throw C++ exceptions such as ScriptError.
const jsbind::Method kSystemMethods[] = {
    {"cwd", jsbind::guard<sys_cwd>, 1},
    {"exec", jsbind::guard<sys_exec>, 2},
    {"ps", jsbind::guard<sys_ps>, 0},
    {"kill", jsbind::guard<sys_kill>, 1},
    {"isMounted", jsbind::guard<sys_isMounted>, 1},
    {"getFreeSpace", jsbind::guard<sys_getFreeSpace>, DUK_VARARGS},
    {"getRamUSed", jsbind::guard<sys_getRamUSed>, 0},
    {"getCpuLoad", jsbind::guard<sys_getCpuLoad>, 0},
    {"mkFifo", jsbind::guard<sys_mkFifo>, 1},
    {"nics", jsbind::guard<sys_nics>, 0},
    {"GPSConnect", jsbind::guard<sys_GPSConnect>, DUK_VARARGS},
    {"GPSAvail", jsbind::guard<sys_GPSAvail>, 0},
    {"GPSValidNMEA", jsbind::guard<sys_GPSValidNMEA>, 0},
    {"GPSInfos", jsbind::guard<sys_GPSInfos>, 0},
    {"getWebRoot", jsbind::guard<sys_getWebRoot>, 0},
    {"setWebRoot", jsbind::guard<sys_setWebRoot>, DUK_VARARGS},
    {"getGPUCount", jsbind::guard<sys_getGPUCount>, 0},
    {"setDefaultGPU", jsbind::guard<sys_setDefaultGPU>, DUK_VARARGS},
    {"PowerOFF", jsbind::guard<sys_PowerOFF>, 0},
    {"Reboot", jsbind::guard<sys_Reboot>, 0},
    {nullptr, nullptr, 0},
};

} // namespace

// Returns the static table itself, so the pointer stays valid and must not be freed.
const jsbind::Method* SystemModule::methods() { return kSystemMethods; }
