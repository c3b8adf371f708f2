/*
 * Lists, opens, reads and writes USB HID devices through hidapi, with each library call going
 * through a replaceable HidCalls object. One mutex covers set-up, listing, opening, closing and
 * the count of open devices, so that a listing shuts the library down only while no device is
 * open. Reports are read and written outside that mutex, so a waiting read does not hold up other
 * tasks.
 */
#include "io/usb_hid.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>

#include "io/step_wait.h"

// ---------------------------------------------------------------------------
// The real calls

namespace {

// Keeps a null pointer apart from an empty string.
std::optional<std::wstring> wideText(const wchar_t* s) {
    if (!s) return std::nullopt;
    return std::wstring(s);
}

}  // namespace

int HidCalls::init() { return hid_init(); }

int HidCalls::exit() { return hid_exit(); }

std::vector<HidCalls::Info> HidCalls::enumerate(uint16_t vendor_id, uint16_t product_id) {
    std::vector<Info> out;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    // The list is C memory that no destructor frees, while the copies below can throw; it is
    // therefore freed on both ways out.
    try {
        for (hid_device_info* d = list; d; d = d->next) {
            Info i;
            // A std::string must not be built from a null pointer.
            i.path = d->path ? d->path : "";
            i.vendor_id = d->vendor_id;
            i.product_id = d->product_id;
            i.interface_number = d->interface_number;
            i.serial_number = wideText(d->serial_number);
            i.manufacturer_string = wideText(d->manufacturer_string);
            i.product_string = wideText(d->product_string);
            out.push_back(std::move(i));
        }
    } catch (...) {
        hid_free_enumeration(list);
        throw;
    }
    hid_free_enumeration(list);
    return out;
}

void* HidCalls::openPath(const char* path) { return hid_open_path(path); }

int HidCalls::write(void* device, const uint8_t* data, size_t length) {
    return hid_write(static_cast<hid_device*>(device), data, length);
}

int HidCalls::readTimeout(void* device, uint8_t* data, size_t length, int ms) {
    return hid_read_timeout(static_cast<hid_device*>(device), data, length, ms);
}

int HidCalls::setNonBlocking(void* device, int nonblock) {
    return hid_set_nonblocking(static_cast<hid_device*>(device), nonblock);
}

void HidCalls::close(void* device) { hid_close(static_cast<hid_device*>(device)); }

namespace {

HidCalls g_real_hid_calls;
// Holds a plain pointer without owning it, so a replacement object must live as long as it is in
// use.
std::atomic<HidCalls*> g_hid_calls{&g_real_hid_calls};

// The library's set-up and shut-down are process-wide: every task's lists
// and opens take turns, and the count of open devices decides whether a
// list may shut it down.
std::mutex g_library_mutex;
// Read and changed only with g_library_mutex held.
int g_open_devices = 0;

}  // namespace

HidCalls& hidCalls() { return *g_hid_calls.load(); }

void setHidCalls(HidCalls* calls) { g_hid_calls.store(calls ? calls : &g_real_hid_calls); }

// A missing text becomes an empty string; nullopt means a character that the current C locale
// cannot convert. Longer text is cut at max_bytes, and never inside a multibyte character: with a
// limit of 4 in a UTF-8 locale, "abcdef" gives "abcd", but three letters followed by a two-byte
// character give just the three letters.
std::optional<std::string> hidText(const std::optional<std::wstring>& text, size_t max_bytes) {
    if (!text) return std::string();
    std::string out(max_bytes, '\0');
    const wchar_t* src = text->c_str();
    std::mbstate_t state{};
    const size_t n = wcsrtombs(&out[0], &src, max_bytes, &state);
    if (n == size_t(-1)) return std::nullopt;
    // n leaves out the terminating zero, so this drops the unused rest of the buffer.
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------
// The library

namespace usbhid {

// The result is emptied first, so a failed set-up leaves no old entries in it.
bool listDevices(uint16_t vendor_id, uint16_t product_id, std::vector<HidDescription>& out) {
    out.clear();
    HidCalls& calls = hidCalls();
    std::vector<HidCalls::Info> found;
    {
        std::lock_guard<std::mutex> lock(g_library_mutex);
        if (calls.init() != 0) return false;
        found = calls.enumerate(vendor_id, product_id);
        // Open devices depend on the library.
        if (g_open_devices == 0) calls.exit();
    }
    // The entries are copies that do not depend on the library, so they can be converted after the
    // lock is released and the library possibly shut down.
    for (const HidCalls::Info& i : found) {
        HidDescription d;
        d.path = i.path;
        d.interface_number = i.interface_number;
        d.vendor_id = i.vendor_id;
        d.product_id = i.product_id;
        d.serial_number = hidText(i.serial_number);
        d.manufacturer_string = hidText(i.manufacturer_string);
        d.product_string = hidText(i.product_string);
        out.push_back(std::move(d));
    }
    return true;
}

// On failure *device keeps what it held; the count rises only for a handle that was really opened.
OpenResult openDevice(const std::string& path, std::unique_ptr<HidDevice>* device) {
    HidCalls& calls = hidCalls();
    void* handle;
    {
        std::lock_guard<std::mutex> lock(g_library_mutex);
        if (calls.init() != 0) return OpenResult::InitFailed;
        handle = calls.openPath(path.c_str());
        if (!handle) return OpenResult::OpenFailed;
        // Counted under the same lock as the open, so no listing can come between them and shut
        // the library down under the new handle.
        g_open_devices++;
    }
    // Must stay outside the lock: reset destroys a device already held there, and its destructor
    // takes the same non-recursive mutex.
    device->reset(new HidDevice(calls, handle));
    return OpenResult::Opened;
}

int openDevices() {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    return g_open_devices;
}

}  // namespace usbhid

// ---------------------------------------------------------------------------
// One device

HidDevice::HidDevice(HidCalls& calls, void* handle) : calls_(calls), handle_(handle) {}

// Closing and counting down share one lock, so a count of 0 means the handles are closed. The
// library itself stays up until the next listing shuts it down.
HidDevice::~HidDevice() {
    std::lock_guard<std::mutex> lock(g_library_mutex);
    calls_.close(handle_);
    g_open_devices--;
}

// hidapi takes the report id as the first byte, so 8 data bytes become a write of 9. The library's
// result is returned unchanged.
int HidDevice::sendReport(uint8_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> report;
    report.reserve(data.size() + 1);
    report.push_back(id);
    report.insert(report.end(), data.begin(), data.end());
    return calls_.write(handle_, report.data(), report.size());
}

void HidDevice::setNonBlocking(bool nonblocking) {
    // readReport chooses by this flag between a single poll and a wait that can be stopped.
    nonblocking_ = nonblocking;
    calls_.setNonBlocking(handle_, nonblocking ? 1 : 0);
}

// An empty result can mean no report, a read error or a stop; only *stopped tells the stop apart.
std::vector<uint8_t> HidDevice::readReport(StopQuery* stop, bool* stopped) {
    if (stopped) *stopped = false;
    uint8_t buf[kReadReportSize];
    int n = 0;
    if (nonblocking_) {
        n = calls_.readTimeout(handle_, buf, sizeof buf, 0);
    } else if (!stepwait::untilDone(stop, [&](int ms) {
                   n = calls_.readTimeout(handle_, buf, sizeof buf, ms);
                   // 0 means that this step timed out and the wait goes on; a report (above 0) or
                   // an error (below 0) ends it.
                   return n != 0;
               })) {
        if (stopped) *stopped = true;
        return {};
    }
    if (n <= 0) return {};
    // The bound keeps the copy inside buf even if the call returns a larger count.
    return std::vector<uint8_t>(buf, buf + std::min<size_t>(size_t(n), sizeof buf));
}
