// hidapi (libusb back end), opened when a script first lists or opens a USB
// human-interface device (see base/lazy_library.h). It brings libusb and
// libudev with it.
#include <hidapi.h>

#include "base/lazy_library.h"

namespace {
LazyLibrary g_hidapi("libhidapi-libusb.so.0", "libhidapi-libusb0");
}  // namespace

TAVEX_LAZY_FUNCTION(g_hidapi, void, hid_close, (hid_device * a), (a))
TAVEX_LAZY_FUNCTION(g_hidapi, struct hid_device_info*, hid_enumerate, (unsigned short a, unsigned short b), (a, b))
TAVEX_LAZY_FUNCTION(g_hidapi, int, hid_exit, (void), ())
TAVEX_LAZY_FUNCTION(g_hidapi, void, hid_free_enumeration, (struct hid_device_info * a), (a))
TAVEX_LAZY_FUNCTION(g_hidapi, int, hid_init, (void), ())
TAVEX_LAZY_FUNCTION(g_hidapi, hid_device*, hid_open_path, (const char* a), (a))
TAVEX_LAZY_FUNCTION(g_hidapi, int, hid_read_timeout, (hid_device * a, unsigned char* b, size_t c, int d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_hidapi, int, hid_set_nonblocking, (hid_device * a, int b), (a, b))
TAVEX_LAZY_FUNCTION(g_hidapi, int, hid_write, (hid_device * a, const unsigned char* b, size_t c), (a, b, c))
