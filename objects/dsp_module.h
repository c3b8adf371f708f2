// Module "DSP": stateless functions over whole IQData blocks (tones, mixing,
// powers, FM demodulation, offset, level profile, resampling, noise test,
// filtering, power spectra, channel decomposition, matched-filter search,
// direction of arrival). The computations live in dsp/dsp_functions.h and
// the blocks of dsp/; this module only translates arguments and results.
#pragma once

#include "js/binding.h"

struct DSPModule {
    static constexpr const char* kScriptName = "DSP";
    static constexpr const char* kWrapperName = "DUKDspWrapper";
    static const jsbind::Method* methods();
};
