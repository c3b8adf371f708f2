// Module "Framing": NRZI and the multiplicative (G3RUH) scrambler over byte
// buffers. The computations live in dsp/line_coding.h; the scrambler state
// is a 136-byte buffer that the script keeps in the property "mask".
#pragma once

#include "js/binding.h"

struct FramingModule {
    static constexpr const char* kScriptName = "Framing";
    static constexpr const char* kWrapperName = "DUKFramingModule";
    static const jsbind::Method* methods();
};
