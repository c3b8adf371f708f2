// Module "Sky": the sun's and the moon's positions for a ground station.
#pragma once

#include "js/binding.h"

struct SkyModule {
    static constexpr const char* kScriptName = "Sky";
    static constexpr const char* kWrapperName = "SKYWrapper";
    static const jsbind::Method* methods();
};
