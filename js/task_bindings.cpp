#include "js/task_bindings.h"

// Script classes and modules: add the include of a class's binding here.
#include "js/objects/adsb.h"
#include "js/objects/iqdata.h"
#include "js/objects/samples.h"
#include "js/panel.h"
#include "js/sharedmap.h"
#include "js/system_module.h"

namespace {

using jsbind::Binding;
using Maker = std::unique_ptr<Binding> (*)(JSTask*, duk_context*);

template <typename T>
std::unique_ptr<Binding> makeClass(JSTask* task, duk_context* ctx) {
    return std::make_unique<jsbind::ClassBinding<T>>(task, ctx);
}

template <typename M>
std::unique_ptr<Binding> makeModule(JSTask* task, duk_context* ctx) {
    auto m = std::make_unique<jsbind::ModuleBinding<M>>(task);
    m->registerWrapper(ctx);
    return m;
}

struct Entry {
    const char* script_name;
    Maker make;  // null while the class is not part of this build
};

// The order is part of the system: later classes may find earlier ones.
const Entry kTable[] = {
    {"SharedMap", makeClass<SharedMap>},
    {"IQData", makeClass<IQData>},
    {"FloatData", makeClass<Samples>},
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
    {"ADSB", makeClass<ADSBDecoder>},
    {"AIS", nullptr},
    {"RTLSDR", nullptr},
    {"ZmqSocket", nullptr},
    {"USBHidDevice", nullptr},
    {"StateMachine", nullptr},
    {"System", makeModule<SystemModule>},
    {"DSP", nullptr},
    {"Soapy", nullptr},
    {"IO", nullptr},
    {"UI", makeModule<UIModule>},
    {"TLE", nullptr},
    {"Sky", nullptr},
    {"Queues", nullptr},
    {"Framing", nullptr},
    {"UsbHid", nullptr},
    {"Machines", nullptr},
};

} // namespace

TaskBindings::TaskBindings(JSTask* task, duk_context* ctx) {
    for (const Entry& e : kTable)
        if (e.make) bindings_.push_back(e.make(task, ctx));
}

TaskBindings::~TaskBindings() {
    while (!bindings_.empty()) bindings_.pop_back();
}
