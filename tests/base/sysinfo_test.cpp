// Machine facts and the program runner behind the script module "System".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/sysinfo.h"
#include "tests/emulator.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

// ---------------------------------------------------------------------------
// CPU statistics

TEST(CPUData, ParsesLabelsAndCounters) {
    // The summary line, which has no number after cpu, is labelled tot, and the others carry their
    // number as text. The last case is the largest 64-bit unsigned value, which a signed or
    // floating-point parse would not keep.
    struct Case {
        const char* line;
        const char* label;
        uint64_t counters[10];
    } cases[] = {
        {"cpu  10 20 30 40 50 60 70 80 90 100", "tot", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"cpu12 1 2 3 4 5 6 7 8 9 10", "12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // Older kernels give fewer columns: the rest stay 0.
        {"cpu0 5 6 7 8", "0", {5, 6, 7, 8, 0, 0, 0, 0, 0, 0}},
        {"cpu 18446744073709551615 1", "tot", {18446744073709551615ull, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CPUData d;
        d.ReadData(c.line);
        EXPECT_EQ(d.label, c.label) << c.line;
        for (int i = 0; i < 10; i++) EXPECT_EQ(d.counters[i], c.counters[i]) << c.line << " column " << i;
    }
}

TEST(CPUSnapshot, ReadsOnlyCpuLinesInFileOrder) {
    // The intr line stands between two cpu lines, so a reader that stopped at the first foreign
    // line would miss cpu1.
    TempDir dir;
    writeFile(dir.file("stat"), "cpu  1 2 3 4 5 6 7 8 9 10\n"
                                "cpu0 1 1 1 1 1 1 1 1 1 1\n"
                                "intr 5 6 7\n"
                                "cpu1 2 2 2 2 2 2 2 2 2 2\n"
                                "ctxt 99\n");
    CPUSnapshot s(dir.file("stat").c_str());
    ASSERT_TRUE(s.valid);
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].label, "tot");
    EXPECT_EQ(s.entries[1].label, "0");
    EXPECT_EQ(s.entries[2].label, "1");
    // Active time is the sum of all columns but the fourth and fifth, here 46. Those two, idle and
    // waiting for I/O, make up the idle time of 9.
    EXPECT_EQ(s.entries[0].activeTime(), 1u + 2 + 3 + 6 + 7 + 8 + 9 + 10);
    EXPECT_EQ(s.entries[0].idleTime(), 4u + 5);

    CPUSnapshot missing(dir.file("none").c_str());
    EXPECT_FALSE(missing.valid);
    EXPECT_TRUE(missing.entries.empty());
}

TEST(CPULoad, LoadBetweenTwoReadings) {
    TempDir dir;
    std::string path = dir.file("stat");
    // The first reading: 100 + 100 = 200 active ticks and 800 idle ones.
    writeFile(path, "cpu  100 0 100 800 0 0 0 0 0 0\n");
    // Halfway through the pause the counters advance: 30 active, 90 idle ticks.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeFile(path + ".new", "cpu  110 5 110 870 20 3 2 0 0 0\n");
        // Renaming swaps the complete new file in at once. Writing to the path directly could let
        // the second reading meet an empty or half-written file.
        rename((path + ".new").c_str(), path.c_str());
    });
    float load = getCPULoad(path.c_str(), 300);
    writer.join();
    // The second reading has 110 + 5 + 110 + 3 + 2 = 230 active and 870 + 20 = 890 idle ticks. The
    // differences are 30 and 90, so the load is 30 of 120, or 25 percent.
    EXPECT_NEAR(load, 100.0 * 30.0 / 120.0, 1e-4);
}

TEST(CPULoad, UnreadableOrFrozenStatistics) {
    TempDir dir;
    EXPECT_EQ(getCPULoad(dir.file("none").c_str(), 1), -1.0f);
    writeFile(dir.file("stat"), "cpu  1 2 3 4 5 6 7 8 9 10\n");
    // Two equal readings leave 0 ticks out of 0, which gives NaN. A file that can't be read gives
    // -1 instead, so callers have to tell the two apart.
    EXPECT_TRUE(std::isnan(getCPULoad(dir.file("stat").c_str(), 1)));
}

TEST(CPULoad, LiveReadingIsAPercentage) {
    float load = getCPULoad();
    // NaN fails both comparisons, so this also requires the machine's counters to move between the
    // two readings.
    EXPECT_GE(load, 0.0f);
    EXPECT_LE(load, 100.0f);
}

// ---------------------------------------------------------------------------
// Memory, mounts, pipes

TEST(RamUse, AgreesWithMeminfo) {
    // Percent used by /proc/meminfo; 0 when it cannot be read.
    auto used = [] {
        std::ifstream in("/proc/meminfo");
        std::string line;
        double total = 0, free_kb = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string key;
            double v;
            f >> key >> v;
            // Both figures are in the same unit, which cancels out in the percentage, so the unit
            // at the end of the line is left unread.
            if (key == "MemTotal:") total = v;
            if (key == "MemFree:") free_kb = v;
        }
        return total > 0 ? 100.0 * (total - free_kb) / total : 0.0;
    };
    ASSERT_GT(used(), 0);
    if (!testutil::emulator().empty() && sizeof(void*) == 4)
        GTEST_SKIP() << "qemu-user cuts the 64-bit memory figures of sysinfo() to 32 bits for a 32-bit program";
    // Other programs take and give memory meanwhile: the figure must lie
    // between the machine's before and after, give or take, in one of a few
    // tries.
    std::string tries;
    for (int i = 0; i < 5; i++) {
        const double before = used();
        const double got = getRamUse();
        const double after = used();
        // The first try that fits ends the test as passed. The margin is 3 percentage points
        // beyond the lower and the higher of the two readings.
        if (got > std::min(before, after) - 3.0 && got < std::max(before, after) + 3.0) return;
        tries += " " + std::to_string(before) + "/" + std::to_string(got) + "/" + std::to_string(after);
    }
    // Reached only when all five tries missed. The message lists each one as before/got/after.
    ADD_FAILURE() << "getRamUse() outside meminfo's before/after:" << tries;
}

TEST(MountPoint, KnownPaths) {
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    // The answer must not depend on a trailing slash, for mount points and for plain directories
    // alike. A missing path and an empty one count as not mounted.
    struct Case {
        std::string path;
        bool mounted;
    } cases[] = {
        {"/", true},
        {"/proc/", true},
        {"/proc", true},
        {dir.file("sub"), false},
        {dir.file("sub") + "/", false},
        {dir.file("missing"), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isMountPoint(c.path.c_str()), c.mounted) << "[" << c.path << "]";
    EXPECT_FALSE(isMountPoint(nullptr));
    // 5000 characters exceed the 4096 that Linux allows for a path, so this must come back as
    // false and not overrun a buffer.
    EXPECT_FALSE(isMountPoint(std::string(5000, 'a').c_str()));
}

TEST(Fifo, MadeFoundOrRefused) {
    TempDir dir;
    std::string fifo = dir.file("f");
    EXPECT_TRUE(makeFifo(fifo.c_str()));
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(makeFifo(fifo.c_str()));  // already one: true at once

    writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(makeFifo(dir.file("plain").c_str()));
    // Missing parent directories are not created, so the call fails.
    EXPECT_FALSE(makeFifo(dir.file("no/such/dir/f").c_str()));
    EXPECT_FALSE(makeFifo(""));
    EXPECT_FALSE(makeFifo(nullptr));
}

// ---------------------------------------------------------------------------
// Program runner

Command command(std::initializer_list<std::string> args) {
    Command c;
    c.args = args;
    c.path = c.args.front();
    return c;
}

TEST(Command, ArgumentsReachTheProgramUninterpreted) {
    Command c = command({"/bin/echo", "a b", "; echo injected", "$HOME", "`id`"});
    ASSERT_EQ(c.execute(), Command::Outcome::Finished);
    // No shell takes part: the semicolon, the variable and the backquotes come out as typed. The
    // single spaces between the arguments are put there by echo.
    EXPECT_EQ(c.output, "a b ; echo injected $HOME `id`\n");
    EXPECT_EQ(c.errors, "");
    EXPECT_EQ(c.status, 0);
}

TEST(Command, BothStreamsCollectedWhenStderrOverflowsAPipeFirst) {
    // 1 MB on standard error before anything on standard output.
    Command c = command({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done"});
    // A pipe holds 64 KB by default on Linux. A runner that read standard output to its end first
    // would hang: the program would be stuck writing to standard error and never get to its echo.
    ASSERT_EQ(c.execute(), Command::Outcome::Finished);
    EXPECT_EQ(c.output, "done\n");
    ASSERT_EQ(c.errors.size(), 1000000u);
    EXPECT_EQ(c.errors.find_first_not_of('e'), std::string::npos);
}

TEST(Command, InputLargerThanAPipeIsFedWhileOutputIsRead) {
    Command c = command({"/bin/cat"});
    // About 539 KB, far more than a pipe takes. cat writes while it reads, so feeding all the
    // input before reading any output would leave both sides blocked.
    for (int i = 0; i < 50000; i++) c.input += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(c.execute(), Command::Outcome::Finished);
    EXPECT_EQ(c.output, c.input);
}

TEST(Command, EnvironmentIsInheritedHostDescriptorsAreNot) {
    setenv("TAVEX_SYS_TEST", "inherited", 1);
    int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    // F_DUPFD gives the lowest free number from 50 up and leaves close-on-exec off. The high
    // number can't be mistaken for one that the shell or ls opens for itself.
    int high = fcntl(fd, F_DUPFD, 50);
    close(fd);
    Command c = command({"/bin/sh", "-c", "echo $TAVEX_SYS_TEST; ls /proc/self/fd"});
    ASSERT_EQ(c.execute(), Command::Outcome::Finished);
    close(high);
    // The first line is the variable from the environment; the lines after it are the descriptors
    // open in ls.
    std::istringstream lines(c.output);
    std::string first, l;
    std::getline(lines, first);
    EXPECT_EQ(first, "inherited");
    while (std::getline(lines, l)) EXPECT_NE(l, std::to_string(high));
}

TEST(Command, ProgramGetsDefaultSignalHandling) {
    // The host ignores SIGPIPE; the program must not inherit that.
    signal(SIGPIPE, SIG_IGN);
    Command c = command({"/bin/grep", "SigIgn", "/proc/self/status"});
    ASSERT_EQ(c.execute(), Command::Outcome::Finished);
    unsigned long long mask = 0;
    ASSERT_EQ(sscanf(c.output.c_str(), "SigIgn: %llx", &mask), 1) << c.output;
    // The mask has bit n - 1 set for each ignored signal n. An ignored signal stays ignored across
    // exec, so the runner has to restore the default before it starts the program.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Command, OutputKeepsNulBytesAndStopsAtItsBound) {
    Command whole = command({"/usr/bin/printf", "a\\0b\\0"});
    ASSERT_EQ(whole.execute(), Command::Outcome::Finished);
    // The length is given because a string built from the literal alone would end at the first
    // NUL.
    EXPECT_EQ(whole.output, std::string("a\0b\0", 4));

    // Endless output on both streams: the run ends at the bound, nothing kept.
    Command endless = command({"/bin/sh", "-c", "cat /dev/zero >&2 & exec cat /dev/zero"});
    // Neither cat ends by itself, so the run can only end because the bound is reached. The output
    // gathered up to then is dropped and not handed over cut short.
    endless.max_output = 1 << 20;
    EXPECT_EQ(endless.execute(), Command::Outcome::TooLarge);
    EXPECT_TRUE(endless.output.empty() && endless.errors.empty());

    Command fits = command({"/usr/bin/head", "-c", "1048576", "/dev/zero"});
    fits.max_output = 1 << 20;
    ASSERT_EQ(fits.execute(), Command::Outcome::Finished);
    // 1048576 bytes are exactly the bound of 1 << 20, which is still allowed; only going past it
    // gives TooLarge.
    EXPECT_EQ(fits.output.size(), 1u << 20);
}

TEST(Command, ProgramThatCannotStart) {
    TempDir dir;
    writeFile(dir.file("script.txt"), "not a program\n");
    chmod(dir.file("script.txt").c_str(), 0644);
    // A file without execute permission, a path that does not exist and a directory. Each must be
    // reported as not started, with a reason, and not as a program that ran and failed.
    for (std::string path : {dir.file("script.txt"), dir.file("missing"), dir.path()}) {
        Command c = command({path});
        EXPECT_EQ(c.execute(), Command::Outcome::NotStarted) << path;
        EXPECT_FALSE(c.start_error.empty());
    }
    // An empty command, with neither path nor arguments, is refused in the same way.
    Command none;
    EXPECT_EQ(none.execute(), Command::Outcome::NotStarted);
}

TEST(Command, StopEndsTheWaitAndTheProgram) {
    TempDir dir;
    std::string marker = dir.file("survived");
    Command c = command({"/bin/sh", "-c", "sleep 3; touch '" + marker + "'"});
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> polls{0};
    // The callback is asked again and again during the wait and says stop on its fourth call, so
    // the program is already under way by then.
    auto outcome = c.execute([&] { return ++polls > 3; });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome, Command::Outcome::Stopped);
    // Less than the program's sleep of 3 s, so execute() can't have waited for it to end by
    // itself.
    EXPECT_LT(s, 2.0);
    // Waits past the moment at which the sleep would be over. Had the shell survived the stop, it
    // would have made the marker file by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program kept running after the stop";
}

} // namespace
