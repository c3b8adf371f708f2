// The sections and keys of conf/tavex.conf that the program reads.
#pragma once

#include <string>

class ConfigFile;

// Warns once about each section or key of conf that the program does not
// read, and about each line without '=' by its number: a misspelt or
// misplaced setting would otherwise be silently ignored. The lines name
// the settings sample where it lies for the program in exe_dir.
void warnUnknownSettings(const ConfigFile& conf, const std::string& exe_dir);
