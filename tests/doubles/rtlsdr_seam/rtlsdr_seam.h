// A stand-in for librtlsdr: our own definitions of the librtlsdr functions
// the RTL-SDR driver calls (signatures of Debian's <rtl-sdr.h>), over any
// number of fake devices. Linked instead of librtlsdr, it lets the driver run
// against "hardware" whose samples, failures and timing a test chooses, and
// records every call that reached the hardware. Thread-safe: a reading thread
// and control calls run at once, as with the real library.
//
// Behaviour worth knowing:
// - rtlsdr_read_async hands out the device's bytes from the start, in
//   buffers of buffer_bytes (the last one may be shorter), paced at the set
//   sample rate when asked, and returns 0 once cancelled. At the end of the
//   bytes it idles until cancelled (or starts again with loop).
// - rtlsdr_cancel_async is lost (returns -2) when no read is running, as
//   with librtlsdr.
// - Opening a device that is open fails (-6, busy); every call on a closed
//   handle or on one of an earlier configuration counts as misuse.
//
// Two ways to configure it:
// - In process: rtlseam::configure(...) and the functions below.
// - For a program: the environment variable TAVEX_RTLSEAM names a JSON file,
//   read at the first librtlsdr call (a bad file prints one line on standard
//   error and gives no devices):
//     {
//       "log": "/path/calls.log",     // optional; one line appended per call:
//                                     // "<device> <call> <args...> = <rc>"
//       "devices": [ {                // every key optional, defaults as in Device
//         "manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "00000001",
//         "tuner": 5, "gains": [0, 9, 14],
//         "file": "/path/bytes.u8",   // the bytes read_async delivers
//         "buffer_bytes": 262144, "paced": true, "loop": false,
//         "failing_starts": 0, "start_delay_ms": 0, "usb_strings_fail": false, "open_fails": false,
//         "ignore_cancel": false, "failing": ["rtlsdr_set_center_freq"]
//       } ]
//     }
//   Without the variable (and without configure) there are no devices.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rtlseam {

struct Device {
    std::string manufacturer = "Realtek";
    std::string product = "RTL2838UHIDIR";
    std::string serial = "00000001";
    int tuner = 5;                          // enum rtlsdr_tuner; 0: none recognised
    std::vector<int> gains = {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254,
                              280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
    std::string data;                       // the bytes read_async delivers
    std::string file;                       // or a file of them, read by configure
    uint32_t buffer_bytes = 262144;         // per callback (librtlsdr's default length)
    bool paced = false;                     // at the set sample rate, 2 bytes a sample
    bool loop = false;                      // start again at the end instead of idling
    bool gated = false;                     // only the buffers allowBuffers lets through
    int failing_starts = 0;                 // read_async calls that fail (-1) first
    int start_delay_ms = 0;                 // before a read runs (a cancel meanwhile is lost)
    bool usb_strings_fail = false;
    bool open_fails = false;
    bool ignore_cancel = false;             // a read that never ends (until reconfigured)
    std::set<std::string> failing;          // calls that fail, e.g. "rtlsdr_set_sample_rate"
};

struct Call {
    int device;
    std::string name;                       // the librtlsdr function
    std::vector<int64_t> args;              // its integer arguments after the handle
    int rc;
};

// Replaces every device (handles of the previous ones become stale, reads
// still running on them end) and clears the records.
void configure(const std::vector<Device>& devices, const std::string& log_path = std::string());
// The same from a JSON file of the form above; false (and no devices, one
// line on standard error) when it cannot be read.
bool configureFromFile(const std::string& path);

void setFailing(int device, const std::string& call, bool fail);
void setFailingStarts(int device, int count);
// Gated devices: lets count more buffers through.
void allowBuffers(int device, int count);

// Every call so far (device -1: of all devices), or those of one name.
std::vector<Call> calls(int device = -1);
std::vector<Call> calls(int device, const std::string& name);
int opens(int device);
int closes(int device);
bool isOpen(int device);
// Buffers whose callback has returned, over all reads of the device.
uint64_t buffersDelivered(int device);
// True while a read_async of the device hands out buffers.
bool reading(int device);
// Calls on closed or stale handles so far.
int misuse();

// What the device was last set to (0 before any call).
int64_t sampleRate(int device);
int64_t centerFreq(int device);
int tunerGain(int device);
int agcMode(int device);

}  // namespace rtlseam
