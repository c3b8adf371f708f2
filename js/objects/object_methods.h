// Helpers the method bodies of the script classes share.
#pragma once

#include <duktape.h>

#include "js/binding.h"

namespace objmethods {

} // namespace objmethods
