// rtlsdr_probe: lists and opens receivers through Debian's librtlsdr and
// says nothing; the exit status tells what it found: 0 no device listed and
// none opened, 10 devices listed (a dongle is attached), 1 a device opened
// although none was listed.
#include "radio/devices.h"
#include "radio/rtlsdr_radio.h"

int main() {
    if (!listRTLSDR().empty()) return 10;
    auto by_index = openRTLSDR(nullptr, nullptr, 0);
    auto by_serial = openRTLSDR(nullptr, "00000001", -1);
    auto by_name = openRTLSDR("probe", nullptr, 0);
    return by_index || by_serial || by_name ? 1 : 0;
}
