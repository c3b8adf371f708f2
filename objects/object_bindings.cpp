/*
 * Registers the script classes and modules with the runtime from a single list. OBJECT_BINDINGS is
 * expanded twice, first to declare the makers and then to collect their addresses, so one row
 * serves both uses and the two cannot drift apart. installObjectBindings walks the collected
 * makers in row order.
 */
#include "objects/object_bindings.h"

#include "js/task_bindings.h"

// The classes and modules of this folder and of objects/gfx by script name; each
// file defines its own maker (TAVEX_BINDING), where its templates are built.
#define OBJECT_BINDINGS(X) \
    X(IQData)              \
    X(FloatData)           \
    X(IQFile)              \
    X(JSRadio)             \
    X(UDPSocket)           \
    X(CanBus)              \
    X(DDC)                 \
    X(Resampler)           \
    X(CarrierTracking)     \
    X(GMSKModem)           \
    X(GFSK)                \
    X(QPSKModem)           \
    X(BPSKModem)           \
    X(FSKModem)            \
    X(AFSKModem)           \
    X(AX25)                \
    X(NBFM)                \
    X(AMPModem)            \
    X(PowerChangeDetector) \
    X(StatChangeDetector)  \
    X(JSquelch)            \
    X(JFir)                \
    X(JFFTAccumulator)     \
    X(JImage)              \
    X(WebServer)           \
    X(SerialPort)          \
    X(TcpSocket)           \
    X(ADSB)                \
    X(AIS)                 \
    X(ZmqSocket)           \
    X(USBHidDevice)        \
    X(Hub)                 \
    X(JSIQQueue)           \
    X(DDCBank)             \
    X(DDCBankChannel)      \
    X(WaveWriter)          \
    X(SQLite)              \
    X(DSP)                 \
    X(Framing)             \
    X(Queues)              \
    X(RTLSDR)              \
    X(Soapy)               \
    X(IO)                  \
    X(UsbHid)              \
    X(Satellite)           \
    X(Observer)            \
    X(TLE)                 \
    X(Sky)                 \
    X(StateMachine)        \
    X(Machines)

// The makers are defined in other source files, so their declarations must come before the
// function that takes their addresses. A row carries the name given to TAVEX_BINDING, which can
// differ from the C++ class: Observer stands for SatObserver.
OBJECT_BINDINGS(TAVEX_BINDING_DECLARE)

void installObjectBindings() {
    // The braced list holds only pointers, and each maker is installed under the script name it
    // carries itself.
    for (const NamedMaker* m : {OBJECT_BINDINGS(TAVEX_BINDING_ADDRESS)}) installBinding(m->script_name, m->make);
}
