// Texts that name URLs, made safe to log: the password of every
// "scheme://user:password@host" in the text becomes "***", so that consoles
// and log files never carry it. The user name and everything else stay.
#pragma once

#include <string>

std::string maskUrlCredentials(const std::string& text);
