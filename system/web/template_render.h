// A small template renderer: literal text, unchanged, and {{ expr }} tags,
// expr a name or a dotted path into the data (a.b, list.0). Strings are
// written raw, other values as compact JSON. Every other construct is an
// error, so a template written for a richer engine fails loudly.
#pragma once

#include <string>

namespace tpl {

// Renders template text with data given as JSON text (parsed when it is
// valid JSON, else taken as one string). False with a reason in error.
bool render(const std::string& text, const std::string& data, std::string* out, std::string* error = nullptr);

// The same with the template read whole from the file at path.
bool renderFile(const std::string& path, const std::string& data, std::string* out, std::string* error = nullptr);

} // namespace tpl
