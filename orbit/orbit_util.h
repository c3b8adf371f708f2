// Text helpers of the orbit library.
#pragma once

#include <string>

namespace Util {

// Reads a leading double in the classic locale; trailing characters are ignored.
bool FromString(const std::string& text, double& result);

// Strip everything before the first (after the last) decimal digit; a text
// without digits becomes empty.
void TrimLeft(std::string& text);
void TrimRight(std::string& text);
void Trim(std::string& text);

}  // namespace Util
