// Host names and addresses as the server wrapper checks them. Guarantees:
// a Host or URL authority is taken only in its plain "host[:port]" form,
// and a browser's Host passes only for an IP literal, "localhost" or a
// listed name, so that a page whose name is re-pointed at this machine is
// refused.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/civet_internal.h"
#include "system/civetserver.h"

bool parseAuthority(const std::string& text, std::string* host, int* port) {
    if (text.empty() || text.find_first_of("@ \t/\\?#") != std::string::npos) return false;
    size_t end;
    if (text[0] == '[') {
        end = text.find(']');
        if (end == std::string::npos) return false;
        ++end;
    } else {
        end = text.find(':');
        if (end == std::string::npos) end = text.size();
    }
    if (end == 0) return false;
    long number = 0;
    if (end < text.size()) {
        if (text[end] != ':' || end + 1 == text.size()) return false;
        for (size_t i = end + 1; i < text.size(); i++) {
            if (text[i] < '0' || text[i] > '9' || number > 65535) return false;
            number = number * 10 + (text[i] - '0');
        }
        if (number < 1 || number > 65535) return false;
    }
    std::string name = text.substr(0, end);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    if (host) *host = std::move(name);
    if (port) *port = int(number);
    return true;
}

std::vector<std::string> parseHostList(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i <= text.size(); i++) {
        const char c = i < text.size() ? text[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            word += c;
            continue;
        }
        std::string host;
        if (parseAuthority(word, &host, nullptr)) out.push_back(host);
        word.clear();
    }
    return out;
}

bool isLoopbackAddress(const std::string& address) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, address.c_str(), addr) == 1) return addr[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), addr) == 1) {
        static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(addr, loopback6, 16) == 0 || (memcmp(addr, mapped4, 12) == 0 && addr[12] == 127);
    }
    return false;
}

bool CivetServer::hostServed(const char* value, const std::vector<std::string>& names) {
    if (!value) return true;
    std::string host;
    if (!parseAuthority(value, &host, nullptr)) return false;
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) return true;
    if (host.size() > 2 && host.front() == '[' && inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1)
        return true;
    // "localhost." and "name." are the same names, fully qualified.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    for (const std::string& n : names)
        if (n == host) return true;
    return false;
}

std::string civetinternal::printable(const char* text) {
    std::string out;
    for (const char* p = text; p && *p && out.size() < 80; ++p) out += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    return out;
}
