/*
 * Decides which script classes and modules a task gets and in what order they are built. A fixed
 * table holds the names, with makers for the runtime's own rows; a parallel array of atomics takes
 * the makers installed by name for the other rows. TaskBindings walks both when it is constructed,
 * so an install reaches only tasks that come to that row afterwards.
 */
#include "js/task_bindings.h"

#include <atomic>
#include <cstring>

// The runtime's own modules and classes; those above it install theirs.
#include "js/panel.h"
#include "js/sharedmap.h"
#include "js/system_module.h"

namespace {

struct Entry {
    const char* script_name;
    BindingMaker builtin;  // the runtime's own, else installed later
};

// The order is part of the system: later classes may find earlier ones.
const Entry kTable[] = {
    {"SharedMap", makeClassBinding<SharedMap>},
    {"IQData", nullptr},
    {"FloatData", nullptr},
    {"IQFile", nullptr},
    {"JSRadio", nullptr},
    {"UDPSocket", nullptr},
    {"CanBus", nullptr},
    {"PowerChangeDetector", nullptr},
    {"StatChangeDetector", nullptr},
    {"Satellite", nullptr},
    {"Observer", nullptr},
    {"Hub", nullptr},
    {"JSIQQueue", nullptr},
    {"DDC", nullptr},
    {"Resampler", nullptr},
    {"DDCBank", nullptr},
    {"DDCBankChannel", nullptr},
    {"CarrierTracking", nullptr},
    {"GMSKModem", nullptr},
    {"GFSK", nullptr},
    {"QPSKModem", nullptr},
    {"BPSKModem", nullptr},
    {"FSKModem", nullptr},
    {"AFSKModem", nullptr},
    {"AX25", nullptr},
    {"NBFM", nullptr},
    {"AMPModem", nullptr},
    {"JSquelch", nullptr},
    {"JFir", nullptr},
    {"JFFTAccumulator", nullptr},
    {"WaveWriter", nullptr},
    {"SQLite", nullptr},
    {"JImage", nullptr},
    {"WebServer", nullptr},
    {"SerialPort", nullptr},
    {"TcpSocket", nullptr},
    {"ADSB", nullptr},
    {"AIS", nullptr},
    {"RTLSDR", nullptr},
    {"ZmqSocket", nullptr},
    {"USBHidDevice", nullptr},
    {"StateMachine", nullptr},
    {"System", makeModuleBinding<SystemModule>},
    {"DSP", nullptr},
    {"Soapy", nullptr},
    {"IO", nullptr},
    {"UI", makeModuleBinding<UIModule>},
    {"TLE", nullptr},
    {"Sky", nullptr},
    {"Queues", nullptr},
    {"Framing", nullptr},
    {"UsbHid", nullptr},
    {"Machines", nullptr},
};

// Also sizes g_makers, so slot i belongs to table row i; static storage starts the slots at null,
// which means nothing is installed.
constexpr size_t kEntries = sizeof kTable / sizeof kTable[0];

// Task threads read these while a late install may write one.
std::atomic<BindingMaker> g_makers[kEntries];

} // namespace

bool installBinding(const char* script_name, BindingMaker make) {
    if (!script_name || !make) return false;
    for (size_t i = 0; i < kEntries; i++) {
        if (strcmp(kTable[i].script_name, script_name) != 0) continue;
        if (kTable[i].builtin) return false;
        // Installing the same name again replaces the maker; bindings already built stay as they
        // are.
        g_makers[i].store(make);
        return true;
    }
    return false;
}

BindingMaker bindingMaker(const char* script_name) {
    if (!script_name) return nullptr;
    for (size_t i = 0; i < kEntries; i++)
        if (strcmp(kTable[i].script_name, script_name) == 0)
            return kTable[i].builtin ? kTable[i].builtin : g_makers[i].load();
    return nullptr;
}

TaskBindings::TaskBindings(JSTask* task, duk_context* ctx) {
    for (size_t i = 0; i < kEntries; i++) {
        BindingMaker make = kTable[i].builtin ? kTable[i].builtin : g_makers[i].load();
        // A row without a maker is skipped, so positions in bindings_ do not match table rows:
        // with nothing installed, only SharedMap, System and UI are built, at 0, 1 and 2.
        if (make) bindings_.push_back(make(task, ctx));
    }
}

// Pops from the back because a vector's own destructor promises no element order, and later
// bindings may rely on earlier ones.
TaskBindings::~TaskBindings() {
    while (!bindings_.empty()) bindings_.pop_back();
}
