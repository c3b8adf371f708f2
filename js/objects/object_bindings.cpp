#include "js/objects/object_bindings.h"

#include "js/objects/adsb.h"
#include "js/objects/iqdata.h"
#include "js/objects/iqqueue.h"
#include "js/objects/jsradio.h"
#include "js/objects/observer.h"
#include "js/objects/receiver_modules.h"
#include "js/objects/samples.h"
#include "js/objects/satellite.h"
#include "js/objects/sky_module.h"
#include "js/objects/tle_module.h"
#include "js/task_bindings.h"

void installObjectBindings() {
    installBinding("IQData", makeClassBinding<IQData>);
    installBinding("FloatData", makeClassBinding<Samples>);
    installBinding("JSRadio", makeClassBinding<JSRadio>);
    installBinding("ADSB", makeClassBinding<ADSBDecoder>);
    installBinding("JSIQQueue", makeClassBinding<JSIQQueue>);
    installBinding("Queues", makeModuleBinding<QueuesModule>);
    installBinding("RTLSDR", makeModuleBinding<RTLSDRModule>);
    installBinding("Soapy", makeModuleBinding<SoapyModule>);
    installBinding("Satellite", makeClassBinding<JSatellite>);
    installBinding("Observer", makeClassBinding<SatObserver>);
    installBinding("TLE", makeModuleBinding<TleModule>);
    installBinding("Sky", makeModuleBinding<SkyModule>);
}
