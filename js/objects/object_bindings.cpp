#include "js/objects/object_bindings.h"

#include "js/objects/adsb.h"
#include "js/objects/change_detectors.h"
#include "js/objects/dsp_module.h"
#include "js/objects/fft_accumulator_obj.h"
#include "js/objects/iqdata.h"
#include "js/objects/iqqueue.h"
#include "js/objects/jfir.h"
#include "js/objects/jsquelch.h"
#include "js/objects/jsradio.h"
#include "js/objects/receiver_modules.h"
#include "js/objects/samples.h"
#include "js/task_bindings.h"

void installObjectBindings() {
    installBinding("IQData", makeClassBinding<IQData>);
    installBinding("FloatData", makeClassBinding<Samples>);
    installBinding("JSRadio", makeClassBinding<JSRadio>);
    installBinding("PowerChangeDetector", makeClassBinding<JPowerChangeDetector>);
    installBinding("StatChangeDetector", makeClassBinding<StatChangeDetector>);
    installBinding("JSquelch", makeClassBinding<JSquelch>);
    installBinding("JFir", makeClassBinding<JFir>);
    installBinding("JFFTAccumulator", makeClassBinding<JFFTAccumulator>);
    installBinding("ADSB", makeClassBinding<ADSBDecoder>);
    installBinding("JSIQQueue", makeClassBinding<JSIQQueue>);
    installBinding("DSP", makeModuleBinding<DSPModule>);
    installBinding("Queues", makeModuleBinding<QueuesModule>);
    installBinding("RTLSDR", makeModuleBinding<RTLSDRModule>);
    installBinding("Soapy", makeModuleBinding<SoapyModule>);
}
