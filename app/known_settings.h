// The sections and keys of conf/tavex.conf that the program reads.
#pragma once

class ConfigFile;

// Warns once about each section or key of conf that the program does not
// read, and about each line without '=' by its number: a misspelt or
// misplaced setting would otherwise be silently ignored.
void warnUnknownSettings(const ConfigFile& conf);
