/*
 * Makes the native object classes and receiver modules known to scripts by pairing each script
 * name with a factory function, instantiated from one template for classes and another for
 * modules.
 */
#include "js/objects/object_bindings.h"

#include "js/gfx/jimage.h"
#include "js/objects/adsb.h"
#include "js/objects/ais.h"
#include "js/objects/analog_modems.h"
#include "js/objects/carrier_tracking.h"
#include "js/objects/ddc.h"
#include "js/objects/iqdata.h"
#include "js/objects/iqqueue.h"
#include "js/objects/jsradio.h"
#include "js/objects/receiver_modules.h"
#include "js/objects/resampler.h"
#include "js/objects/samples.h"
#include "js/task_bindings.h"

void installObjectBindings() {
    // IQData::createonstack gives null while this name is not registered, so it has to be
    // installed before native code hands blocks to scripts.
    installBinding("IQData", makeClassBinding<IQData>);
    // The script name may differ from the C++ class, as with FloatData and Samples.
    installBinding("FloatData", makeClassBinding<Samples>);
    installBinding("JSRadio", makeClassBinding<JSRadio>);
    installBinding("DDC", makeClassBinding<JSDDC>);
    installBinding("Resampler", makeClassBinding<JResampler>);
    installBinding("CarrierTracking", makeClassBinding<JCarrierTracking>);
    installBinding("NBFM", makeClassBinding<JNbfm>);
    installBinding("AMPModem", makeClassBinding<AMPModem>);
    installBinding("JImage", makeClassBinding<JImage>);
    installBinding("ADSB", makeClassBinding<ADSBDecoder>);
    installBinding("AIS", makeClassBinding<AISDecoder>);
    installBinding("JSIQQueue", makeClassBinding<JSIQQueue>);
    installBinding("Queues", makeModuleBinding<QueuesModule>);
    installBinding("RTLSDR", makeModuleBinding<RTLSDRModule>);
    installBinding("Soapy", makeModuleBinding<SoapyModule>);
}
