// USB human-interface devices through hidapi (libusb back end): listing
// the devices present, opening one by path, writing output reports and
// reading input reports. The library calls go through HidCalls, so that
// tests run everything above them over devices of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class StopQuery;

// The hidapi calls; the default makes them for real.
class HidCalls {
public:
    // One device as the library lists it; a text the device lacks is empty.
    struct Info {
        std::string path;
        uint16_t vendor_id = 0;
        uint16_t product_id = 0;
        int interface_number = -1;
        std::optional<std::wstring> serial_number, manufacturer_string, product_string;
    };

    virtual ~HidCalls() = default;
    virtual int init();
    virtual int exit();
    virtual std::vector<Info> enumerate(uint16_t vendor_id, uint16_t product_id);
    // The library's device handle, or null.
    virtual void* openPath(const char* path);
    virtual int write(void* device, const uint8_t* data, size_t length);
    // Bytes read, 0 when nothing came within ms (-1: wait), -1 on failure.
    virtual int readTimeout(void* device, uint8_t* data, size_t length, int ms);
    virtual int setNonBlocking(void* device, int nonblock);
    virtual void close(void* device);
};

// The calls that lists and new devices use: the real ones unless a test
// set its own (null restores the real ones). Set it while no device is open.
HidCalls& hidCalls();
void setHidCalls(HidCalls* calls);

// A listed device with its texts in the process's multibyte encoding (at
// most 1024 bytes each); a text that the encoding cannot express is absent.
struct HidDescription {
    std::string path;
    int interface_number = -1;
    int vendor_id = 0;
    int product_id = 0;
    std::optional<std::string> serial_number, manufacturer_string, product_string;
};

// Wide text to the process's multibyte encoding, at most max_bytes; none
// when a character cannot be expressed.
std::optional<std::string> hidText(const std::optional<std::wstring>& text, size_t max_bytes = 1024);

class HidDevice;

namespace usbhid {

// The matching devices (0 matches any vendor or product) in the library's
// order. False when the library cannot be initialised. The library is shut
// down again afterwards unless a device is open.
bool listDevices(uint16_t vendor_id, uint16_t product_id, std::vector<HidDescription>& out);

enum class OpenResult { Opened, InitFailed, OpenFailed };
// Opens the device at path; *device gets it when Opened.
OpenResult openDevice(const std::string& path, std::unique_ptr<HidDevice>* device);

// Devices open now, in every task.
int openDevices();

}  // namespace usbhid

class HidDevice {
public:
    // A report read holds a report id and 64 data bytes at most.
    static constexpr size_t kReadReportSize = 65;

    HidDevice(HidCalls& calls, void* handle);
    // Closes the handle.
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // The id byte followed by the data bytes, in one write of the library,
    // whatever their number; its result (bytes written or -1).
    int sendReport(uint8_t id, const std::vector<uint8_t>& data);

    // True: reads return at once when no report waits.
    void setNonBlocking(bool nonblocking);

    // One input report, waiting for it unless non-blocking (until `stop`
    // asks to give up: *stopped set); empty when nothing came or on failure.
    std::vector<uint8_t> readReport(StopQuery* stop = nullptr, bool* stopped = nullptr);

private:
    HidCalls& calls_;
    void* handle_;
    bool nonblocking_ = false;
};
