// Machine facts and the program runner behind the script module "System".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One "cpu" line of /proc/stat.
struct CPUData {
    static constexpr const char* STR_CPU = "cpu";
    static constexpr const char* STR_TOT = "tot";
    static constexpr size_t LEN_STR_CPU = 3;
    static constexpr int kCounters = 10;

    std::string label;  // "tot" for the aggregate line, else the CPU number
    // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice;
    // counters missing from the line stay 0
    uint64_t counters[kCounters] = {};

    void ReadData(const std::string& line);
    uint64_t activeTime() const;  // everything but idle and iowait
    uint64_t idleTime() const;    // idle + iowait
};

// Every "cpu" line of one reading of the kernel's statistics file.
struct CPUSnapshot {
    explicit CPUSnapshot(const char* path = "/proc/stat");
    std::vector<CPUData> entries;  // aggregate line first
    bool valid = false;            // at least one "cpu" line was read
};

// CPU load in percent over `pause_ms`, from two readings of `path`; -1 when
// a reading fails, NaN when no tick passed in between.
float getCPULoad(const char* path = "/proc/stat", int pause_ms = 100);

// Used RAM in percent from the kernel's memory summary; 0 when unknown.
float getRamUse();

// True when path is a mount point ("/" included); diagnostics on stderr.
bool isMountPoint(const char* path);

// True when a named pipe exists at path afterwards (made with mode 0666 less
// the process mask when nothing was there).
bool makeFifo(const char* path);

// One-shot program runner: the program is started directly (no shell, no
// search of the command path) with an inherited environment; standard output
// and error are collected until both are closed.
class Command {
public:
    int32_t status = -1;             // 0 after a run; the exit status is not collected
    std::string path;                // program file
    std::vector<std::string> args;   // argument vector, the path first
    std::string input;               // written to the program's standard input
    std::string output;              // collected standard output
    std::string errors;              // collected standard error
    // Most bytes collected from both streams together; 0: no bound.
    size_t max_output = 0;

    enum class Outcome {
        Finished,    // both output streams reached their end
        NotStarted,  // the program could not be started (see start_error)
        Stopped,     // `stop` turned true; the program was sent SIGTERM
        TooLarge,    // its output passed max_output; the program was sent SIGTERM
    };
    std::string start_error;  // system text of a failed start

    // Runs the program; std::runtime_error with the system's text when the
    // pipes or the fork fail. `stop` is polled every 100 ms while waiting.
    Outcome execute(const std::function<bool()>& stop = {});
};
