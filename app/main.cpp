// tavex: the process entry, its command line and run modes.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <atomic>

#include <cxxopts.hpp>

#include "app/daemon.h"
#include "app/journal.h"
#include "app/known_settings.h"
#include "app/stop_signals.h"
#include "base/config_file.h"
#include "base/exit_hold.h"
#include "base/cpxblock.h"
#include "base/url_mask.h"
#include "dsp/fftwmt.h"
#include "objects/object_bindings.h"
#include "js/panel.h"
#include "js/sourceloader.h"
#include "js/taskset.h"
#include "js/vmsystem.h"
#include "plugins/plugin_loader.h"
#include "radio/devices.h"
#include "system/web/remote_control.h"
#include "system/web/webengine.h"

std::string workdir;

namespace {

constexpr const char* kVersion = "v1.0";
constexpr const char* kBuild = "20240402";
// Longest wait of the main thread between looks at the tasks (it is woken
// at once by their ends and by a stop signal).
constexpr int kTaskWaitMs = 10000;

void sleepMs(int ms) { usleep(useconds_t(ms) * 1000); }

// ---------------------------------------------------------------------------
// Boot watch

// Remembers whether the boot task failed, for the exit status. It learns
// the boot's id while the task is built, before the task can end.
class BootWatch : public JSExtender, public JSTaskSetObserver {
public:
    void configure(JSTask* task, duk_context*) override { tid_ = task->getTID(); }
    void notifyTaskCreated(long, long) override {}
    void notifyTaskEnded(long) override {}
    void notifyTaskFailed(long tid) override {
        if (tid == tid_) failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    std::atomic<int64_t> tid_{-1};
    std::atomic<bool> failed_{false};
};

// ---------------------------------------------------------------------------
// Paths and arguments

std::string currentDirectory() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// path made absolute against base (when path is relative and base known).
std::string absoluteAgainst(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

// --args: each ";" ends an argument; a non-empty rest is the last one.
std::vector<std::string> splitArgs(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ';') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// ---------------------------------------------------------------------------
// Waiting for tasks

// True while a receiver streams or captures.
bool receiversIdle() {
    Devices* devices = Devices::getInstance();
    for (const std::string& key : devices->getKeys()) {
        std::shared_ptr<RadioDevice> d = devices->getDevice(key);
        if (d && d->getState() != DEVICE_IDLE) return false;
    }
    return true;
}

// Waits while tasks run, or with remote control for ever (a script can be
// given through it later, also after the boot failed); after SIGINT or
// SIGTERM, until the killed tasks are gone and the receivers stopped, then
// ends the process by that signal. Woken by every task end and by the
// signal watcher's kills, so it does not poll; the step only bounds a wait.
// A task counts as running until its deletion, which comes after its end
// was reported to the boot watch.
void waitForTasks(JSTaskSet* tasks, bool remote, int step_ms) {
    for (;;) {
        const uint64_t seen = tasks->changes();
        if (stopsignals::received()) {
            if (!tasks->hasReachableTasks()) {
                // The process ends by the signal, without exit handlers: the
                // plug-ins' exit code runs now, unless a task may still be in it.
                if (!tasks->hasRunningTasks()) PluginManager::getInstance()->runExitCode();
                stopsignals::finish(receiversIdle);
            }
        } else if (!remote && !tasks->hasReachableTasks()) {
            return;
        }
        tasks->waitForChange(seen, step_ms);
    }
}

// ---------------------------------------------------------------------------
// Settings and command line

void readWebConfig(const std::string& exe_dir) {
    ConfigFile conf;
    if (!conf.load(exe_dir + "/conf/tavex.conf")) return;
    std::string home = conf.get("http_server", "home").value_or("/scripts/");
    if (!home.empty()) VMSystem::getInstance()->setWebRoot(home);
    WebEngine::http_port = int(conf.getInt("http_server", "port", 8080, 1, 65535, "TCP port"));
}

// Whether the process can change into dir (it stays where it is); why not.
bool canEnter(const std::string& dir, std::string& why) {
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(dir.c_str()) != 0) {
        why = strerror(errno);
        if (here >= 0) close(here);
        return false;
    }
    const bool back = here >= 0 && fchdir(here) == 0;
    if (here >= 0) close(here);
    if (!back) {
        why = "cannot return to the folder it was started in";
        return false;
    }
    return true;
}

// The options the program takes.
cxxopts::Options commandLine() {
    cxxopts::Options options("tavex", "JavaScript SDR/Sat/DSP and more");
    options.add_options()
        ("f,file", "Script file name/url/archive", cxxopts::value<std::string>())
        ("args", "Application arguments (if multiple arguments, use semicolon)", cxxopts::value<std::string>())
        ("d,workdir",
         "Working directory (default: the current one); with -c also the folder of the scripts it runs and "
         "uploads (default: /opt/kestro/scripts)",
         cxxopts::value<std::string>())
        ("v,verbose", "Verbose mode", cxxopts::value<bool>()->default_value("true"))
        ("t,timing", "Enable timing for each running task", cxxopts::value<bool>()->default_value("false"))
        ("w,web",
         "Web mode: the scripts' web server takes the port of -p or conf/tavex.conf and listens once a script "
         "publishes a page or stream",
         cxxopts::value<bool>()->default_value("false"))
        ("p,port", "Web server TCP port with -w (overwrite value in conf/tavex.conf); ignored without -w",
         cxxopts::value<int32_t>())
        ("c,control", "Enable remote http control on port 8001", cxxopts::value<bool>()->default_value("false"))
        ("g,gps", "set GPS NMEA source port input (ex: /dev/ttyACM0), default baudrate is 9600",
         cxxopts::value<std::string>())
        ("b,baudrate", "GPS Baudrate", cxxopts::value<int32_t>()->default_value("9600"))
        ("s,service", "Runs as system daemon", cxxopts::value<bool>()->default_value("false"))
        ("h,help", "Print usage");
    return options;
}

// The sample memory bounds from the settings.
void readSampleLimits() {
    const int64_t mib = int64_t(1) << 20;
    setSampleBufferLimit(uint64_t(settings().getInt("samples", "max_buffer_mib",
                                                    int64_t(defaultSampleBufferLimit()) / mib, 1, int64_t(1) << 20,
                                                    "MiB")) *
                         uint64_t(mib));
    setSampleBufferPoolLimit(uint64_t(settings().getInt("samples", "pool_mib",
                                                        int64_t(defaultSampleBufferPoolLimit()) / mib, 0,
                                                        int64_t(1) << 20, "MiB")) *
                             uint64_t(mib));
}

// -w: the port from -p or the configuration file. The server itself starts
// with the first publication; a port that is taken ends the program now,
// before any work (and while a daemon's launcher can still say so).
bool prepareWebServer(const cxxopts::ParseResult& result, const std::string& exe_dir) {
    if (result.count("port") && result["port"].as<int32_t>() > 0) WebEngine::http_port = result["port"].as<int32_t>();
    else readWebConfig(exe_dir);
    std::string why;
    if (!WebEngine::canListen("", WebEngine::http_port, why)) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m web server cannot listen on TCP port %d: %s\n", WebEngine::http_port,
                why.c_str());
        return false;
    }
    WebEngine::announce_port = true;
    return true;
}

// Likewise for -c: its server starts after the detaching.
bool prepareRemoteControl(RemoteControlSettings& control_settings) {
    control_settings = loadRemoteControlSettings(configFilePath());
    if (!control_settings.listen_error.empty()) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m remote control server: %s\n", control_settings.listen_error.c_str());
        return false;
    }
    std::string why;
    if (!WebEngine::canListen(control_settings.listen, control_settings.port, why)) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m remote control server cannot listen on %s port %d: %s\n",
                control_settings.listen.c_str(), control_settings.port, why.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Run modes

// What every run mode needs to start the boot task and wait for the tasks.
struct BootRun {
    JSTaskSet* tasks = nullptr;
    BootWatch* watch = nullptr;
    std::string path;        // as given, or made absolute for a daemon
    std::string shown;       // path without a URL's password
    std::vector<std::string> args;
    bool remote = false;     // a remote control server runs
    bool service = false;    // detached as a daemon
    std::string remote_line; // says where the remote control listens
};

// Starts the boot task: its id, or below 0 when it could not be made.
int64_t startBoot(const BootRun& run) {
    return run.tasks->createTask("boot", run.path.c_str(), run.args, nullptr, run.watch, true, 0);
}

// -w: the boot runs beside the web server. A boot that cannot be loaded
// ends the program with status 1, unless the remote control runs: it stays
// up for it, so that a script can be given later.
int runWeb(const BootRun& run) {
    // The root served and "Running WebServer on port" come once the server
    // listens: the boot may set the root before it publishes.
    WebEngine::getInstance();
    printf("[INFO] Loading boot...\n");
    fflush(stdout);
    int64_t tid = startBoot(run);
    if (tid < 0) {
        fflush(stderr);
        printf("\33[43m[ERROR]\33[0m could not find file %s\n", run.shown.c_str());
        if (!run.remote) {
            fflush(stdout);
            daemonReady(false);
            daemonEnded();
            exit(1);
        }
        if (!run.service) printf("%s", run.remote_line.c_str());
        fflush(stdout);
    } else {
        // One write: the boot task is already printing on its own thread.
        std::string said = ", ok " + run.shown + " loaded.\n";
        if (!run.service) {
            said += "[INFO] Running [" + run.shown + "]...\n";
            if (run.remote) said += run.remote_line;
        }
        fputs(said.c_str(), stdout);
        fflush(stdout);
    }
    daemonReady(true);
    waitForTasks(run.tasks, run.remote, kTaskWaitMs);
    daemonEnded();
    return run.watch->failed() ? 1 : 0;
}

// -s: a daemon that ends with its last task, remote control or not.
int runService(const BootRun& run) {
    int64_t tid = startBoot(run);
    if (tid < 0) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m  [%s] not found.\n", run.shown.c_str());
        daemonReady(false);
        return 1;
    }
    daemonReady(true);
    waitForTasks(run.tasks, false, kTaskWaitMs);
    printf("\nNo running task, ending.\n\n");
    fflush(stdout);
    sleepMs(100);
    daemonEnded();
    return run.watch->failed() ? 1 : 0;
}

// Neither: the boot in the foreground, up to its last task (or for ever with
// remote control, also after the boot failed). A boot that cannot be
// loaded ends the program at once, remote control or not.
int runPlain(const BootRun& run) {
    printf("[INFO] Booting with file : [%s]\n\n", run.shown.c_str());
    if (run.remote) printf("%s", run.remote_line.c_str());
    fflush(stdout);
    int64_t tid = startBoot(run);
    if (tid < 0) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m Cannot start, [%s] not valid.\n", run.shown.c_str());
        return 1;
    }
    waitForTasks(run.tasks, run.remote, kTaskWaitMs);
    printf("\nNo running task, ending.\n\n");
    fflush(stdout);
    sleepMs(100);
    return run.watch->failed() ? 1 : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Entry

int main(int argc, char** argv) {
    // Under systemd: errors to the journal at their priority.
    journal::adoptStandardStreams();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    // A file-size limit makes a write fail (and its writer say so) instead
    // of ending the program with every recording's header unwritten.
    signal(SIGXFSZ, SIG_IGN);
    tuneAllocatorForSampleBlocks();
    // liquid-dsp plans FFTs past the program's guard, from any task's thread.
    FFTWMT::makePlannerThreadSafe();
    installObjectBindings();
    installPlugins();
    VMSystem* sys = VMSystem::getInstance();

    const char* dashes = "---------------------------------------------------------------------------------";
    printf("%s\n TAVEX Version %s - Build : %s\n%s\n", dashes, kVersion, kBuild, dashes);
    printf("[INFO] Disk free space : %.1f %% \n", 100.0 - sys->getDevicePrctUse(argv[0]));
    fflush(stdout);

    std::string exe_dir = getExePath();

    cxxopts::Options options = commandLine();

    cxxopts::ParseResult result;
    try {
        result = options.parse(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m %s\n%s\n", e.what(), options.help().c_str());
        return 1;
    }

    if (result.count("help")) {
        printf("%s\n", options.help().c_str());
        exit(0);
    }

    std::vector<std::string> boot_args;
    if (result.count("args")) boot_args = splitArgs(result["args"].as<std::string>());

    if (result.count("port")) {
        int32_t port = result["port"].as<int32_t>();
        // 0 or less leaves the port to the configuration file.
        if (port > 65535) {
            fprintf(stderr, "\33[43m[ERROR]\33[0m port %d is not a TCP port (1 to 65535)\n", int(port));
            return 1;
        }
    }

    bool web = result.count("web") && result["web"].as<bool>();
    bool service = result.count("service") && result["service"].as<bool>();
    bool remote = false;

    if (result.count("workdir")) workdir = result["workdir"].as<std::string>();
    // A folder that cannot be entered would run the boot script of another.
    std::string why;
    if (!workdir.empty() && !canEnter(workdir, why)) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m could not change to workdir [%s]: %s\n", workdir.c_str(), why.c_str());
        return 1;
    }
    std::string boot_path = "boot.js";
    bool boot_given = result.count("file") && !result["file"].as<std::string>().empty();
    if (boot_given) boot_path = result["file"].as<std::string>();

    // Read (and warned about) here, while the standard streams are still ours.
    warnUnknownSettings(settings(), exe_dir);
    scriptSizeLimit();
    readSampleLimits();

    if (web && !prepareWebServer(result, exe_dir)) return 1;
    bool control = result.count("control") && result["control"].as<bool>();
    RemoteControlSettings control_settings;
    if (control && !prepareRemoteControl(control_settings)) return 1;

    if (service) {
        // The daemon leaves this directory: relative paths are taken from it first.
        std::string here = currentDirectory();
        if (!workdir.empty()) workdir = absoluteAgainst(workdir, here);
        if (boot_given && !isUrlPath(boot_path.c_str()))
            boot_path = absoluteAgainst(boot_path, workdir.empty() ? here : workdir);
        daemonize2(init, nullptr);  // init installs the stop signals
    } else {
        stopsignals::install(true);
    }
    // A boot URL's password stays out of the console.
    const std::string shown_boot = maskUrlCredentials(boot_path);

    Panel::getInstance();
    stopsignals::startWatcher([] { JSTaskSet::getInstance()->killAll(); });
    if (!service) {
        printf("[INFO] Registering Brimlet Rack LCD Panel simulator\n");
        printf("[INFO] VM starting...\n\n");
        fflush(stdout);
    }

    if (result.count("timing")) sys->setTimingMode(result["timing"].as<bool>());
    if (result.count("verbose")) sys->setVerboseMode(result["verbose"].as<bool>());

    std::string start_dir = currentDirectory();
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m could not change to workdir [%s]: %s\n", workdir.c_str(),
                strerror(errno));
        daemonEnded();
        return 1;
    }

    std::unique_ptr<RemoteControlServer> admin;
    if (control) {
        // The scripts folder is absolute: the process has moved into it.
        std::string scripts = workdir.empty() ? "/opt/kestro/scripts" : absoluteAgainst(workdir, start_dir);
        admin = RemoteControlServer::start(control_settings, scripts);
        // The server said why; -c asked for it, so nothing runs without it.
        if (!admin) {
            daemonEnded();
            return 1;
        }
        remote = true;
    }

    if (result.count("gps")) {
        std::string dev = result["gps"].as<std::string>();
        int baud = (!dev.empty() && result.count("baudrate")) ? result["baudrate"].as<int32_t>() : 9600;
        sys->attachGPSDevice(dev.c_str(), baud);
    }

    BootRun run;
    run.tasks = JSTaskSet::getInstance();
    static BootWatch boot_watch;  // observers are never unregistered
    run.tasks->registerObserver(&boot_watch);
    run.watch = &boot_watch;
    run.path = boot_path;
    run.shown = shown_boot;
    run.args = boot_args;
    run.remote = remote;
    run.service = service;
    if (remote) {
        char line[256];
        snprintf(line, sizeof line, "[INFO] Running remote control on port %d at %s...Quit with CTRL+C\n",
                 admin->port(), control_settings.listen.c_str());
        run.remote_line = line;
    }

    const int status = web ? runWeb(run) : service ? runService(run) : runPlain(run);
    // A task that a kill could not reach may still be inside the engine or a
    // library: the process ends without running the exit handlers under it.
    if (run.tasks->unreachableTasks() > 0) {
        fflush(stdout);
        fflush(stderr);
        exithold::finishAll(stopsignals::kStopEndMs);
        _exit(status);
    }
    return status;
}
