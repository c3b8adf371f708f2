// The script modules "RTLSDR" and "Soapy": they open receivers and hand them
// to scripts as JSRadio objects. Opening, registering and sharing receivers
// is the drivers' business (radio/); these only translate arguments.
#pragma once

#include "js/binding.h"

struct RTLSDRModule {
    static constexpr const char* kScriptName = "RTLSDR";
    static constexpr const char* kWrapperName = "DUKRTLSDRWrapper";
    static const jsbind::Method* methods();
};

struct SoapyModule {
    static constexpr const char* kScriptName = "Soapy";
    static constexpr const char* kWrapperName = "DUKSoapyWrapper";
    static const jsbind::Method* methods();
};
