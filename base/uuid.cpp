#include "base/uuid.h"

#include <random>

namespace localuuid {
std::string generate_uuid() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> digit(0, 15);
    std::uniform_int_distribution<int> variant(8, 11);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    auto put = [&](int n) {
        for (int i = 0; i < n; i++) s += hex[digit(gen)];
    };
    put(8);
    s += '-';
    put(4);
    s += "-4";
    put(3);
    s += '-';
    s += hex[variant(gen)];
    put(3);
    s += '-';
    put(12);
    return s;
}
} // namespace localuuid
