#include "js/objects/object_bindings.h"

#include "js/objects/adsb.h"
#include "js/objects/ais.h"
#include "js/objects/analog_modems.h"
#include "js/objects/carrier_tracking.h"
#include "js/objects/ddc.h"
#include "js/objects/ddcbank.h"
#include "js/objects/hub.h"
#include "js/objects/iqdata.h"
#include "js/objects/iqfile.h"
#include "js/objects/iqqueue.h"
#include "js/objects/jsradio.h"
#include "js/objects/observer.h"
#include "js/objects/receiver_modules.h"
#include "js/objects/resampler.h"
#include "js/objects/samples.h"
#include "js/objects/satellite.h"
#include "js/objects/sky_module.h"
#include "js/objects/tle_module.h"
#include "js/objects/wavewriter.h"
#include "js/task_bindings.h"

void installObjectBindings() {
    installBinding("IQData", makeClassBinding<IQData>);
    installBinding("FloatData", makeClassBinding<Samples>);
    installBinding("IQFile", makeClassBinding<JIQFile>);
    installBinding("JSRadio", makeClassBinding<JSRadio>);
    installBinding("DDC", makeClassBinding<JSDDC>);
    installBinding("Resampler", makeClassBinding<JResampler>);
    installBinding("CarrierTracking", makeClassBinding<JCarrierTracking>);
    installBinding("NBFM", makeClassBinding<JNbfm>);
    installBinding("AMPModem", makeClassBinding<AMPModem>);
    installBinding("ADSB", makeClassBinding<ADSBDecoder>);
    installBinding("AIS", makeClassBinding<AISDecoder>);
    installBinding("Hub", JHub::makeBinding);
    installBinding("JSIQQueue", makeClassBinding<JSIQQueue>);
    installBinding("DDCBank", makeClassBinding<DDCBank>);
    installBinding("DDCBankChannel", DDCBankChannel::makeBinding);
    installBinding("WaveWriter", makeClassBinding<JWaveFileWriter>);
    installBinding("Queues", makeModuleBinding<QueuesModule>);
    installBinding("RTLSDR", makeModuleBinding<RTLSDRModule>);
    installBinding("Soapy", makeModuleBinding<SoapyModule>);
    installBinding("Satellite", makeClassBinding<JSatellite>);
    installBinding("Observer", makeClassBinding<SatObserver>);
    installBinding("TLE", makeModuleBinding<TleModule>);
    installBinding("Sky", makeModuleBinding<SkyModule>);
}
