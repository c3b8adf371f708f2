#include "js/objects/object_bindings.h"

#include "js/objects/adsb.h"
#include "js/objects/ddcbank.h"
#include "js/objects/hub.h"
#include "js/objects/iqdata.h"
#include "js/objects/iqqueue.h"
#include "js/objects/jsradio.h"
#include "js/objects/receiver_modules.h"
#include "js/objects/samples.h"
#include "js/task_bindings.h"

void installObjectBindings() {
    installBinding("IQData", makeClassBinding<IQData>);
    installBinding("FloatData", makeClassBinding<Samples>);
    installBinding("JSRadio", makeClassBinding<JSRadio>);
    installBinding("ADSB", makeClassBinding<ADSBDecoder>);
    installBinding("Hub", JHub::makeBinding);
    installBinding("JSIQQueue", makeClassBinding<JSIQQueue>);
    installBinding("DDCBank", makeClassBinding<DDCBank>);
    installBinding("DDCBankChannel", DDCBankChannel::makeBinding);
    installBinding("Queues", makeModuleBinding<QueuesModule>);
    installBinding("RTLSDR", makeModuleBinding<RTLSDRModule>);
    installBinding("Soapy", makeModuleBinding<SoapyModule>);
}
