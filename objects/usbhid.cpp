// Script module "UsbHid" and class "USBHidDevice": translate between
// scripts and io/usb_hid.
#include "objects/usbhid.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "js/jstask.h"
#include "objects/link_wait.h"
#include "objects/object_methods.h"
#include "js/script_values.h"

// Connects scripts to USB HID devices: listDevices describes them, makeDevice opens one by path
// and puts it into a new script object, and that object's methods write and read its reports. The
// script object owns the open device; one that a script constructs itself holds none, so the
// methods test the pointer before using it. Device lists and reports are gathered in C++
// containers first and pushed inside a protected call, and a failed push is rethrown only after
// those containers are destroyed.
TAVEX_BINDING(USBHidDevice, makeClassBinding<USBHidDevice>);

USBHidDevice* USBHidDevice::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // The argument count matters for script calls only; native creation goes through whatever
    // stands on the stack.
    if (!from_native && duk_get_top(ctx) != 0) return nullptr;
    return new USBHidDevice(ctx, task);
}

namespace {

// An integer's low 8 bits; 0 for a value that is not a number (nothing is
// converted, so no script code runs).
uint8_t byteOf(duk_context* ctx, duk_idx_t idx) {
    // The unsigned steps make the narrowing count modulo 256: 257 becomes 1 and -1 becomes 255.
    return duk_is_number(ctx, idx) ? uint8_t(uint64_t(jsbind::toInt64(duk_get_number(ctx, idx)))) : 0;
}

// Pushes the bytes as an array; false (the engine's error on the stack
// instead) when the heap cannot hold it.
bool pushBytes(duk_context* ctx, const std::vector<uint8_t>& bytes) {
    // Makes no C++ object of its own: an engine error may leave it by a jump that skips
    // destructors.
    auto fill = [&bytes](duk_context* c) {
        duk_push_array(c);
        for (size_t i = 0; i < bytes.size(); i++) {
            duk_push_uint(c, bytes[i]);
            // The store pops the value, so the array is on top again for the next round.
            duk_put_prop_index(c, -2, duk_uarridx_t(i));
        }
    };
    return jsbind::protectedPush(ctx, fill);
}

duk_ret_t dump(duk_context*, USBHidDevice&) {
    fputs("HID Dump\n", stdout);
    fflush(stdout);
    return 0;
}

duk_ret_t setNonBlocking(duk_context* ctx, USBHidDevice& self) {
    if (duk_get_top(ctx) < 1) {
        duk_push_false(ctx);
        return 1;
    }
    // Anything but a boolean true counts as false and so switches the mode off.
    const bool flag = duk_is_boolean(ctx, 0) && duk_get_boolean(ctx, 0);
    if (HidDevice* d = self.device()) d->setNonBlocking(flag);
    return 0;
}

// Takes the object as a pointer, so the argument checks throw even when there is no native part.
// After them such an object yields undefined, and one without a device yields -1.
duk_ret_t sendReport(duk_context* ctx, USBHidDevice* self) {
    const char* cls = USBHidDevice::kScriptName;
    if (duk_get_top(ctx) < 2) throwScriptError("%s.sendReport(id , array) missing arguments", cls);
    if (!duk_is_array(ctx, 1)) throwScriptError("%s.sendReport(id , array) Array argument missing (wrong type)", cls);
    const uint8_t id = byteOf(ctx, 0);
    const duk_size_t length = duk_get_length(ctx, 1);
    std::vector<uint8_t> data;
    try {
        // Uses the exception of a failed allocation, so both cases end in the same message. The
        // limit is 1048576 bytes; an array of 1048577 elements is refused before memory is asked
        // for.
        if (length > USBHidDevice::kMaxReportData) throw std::bad_alloc();
        data.resize(length);
    } catch (const std::bad_alloc&) {
        throwScriptError("%s.sendReport(id , array) MEMORY ERROR", cls);
    }
    for (duk_size_t i = 0; i < length; i++) {
        duk_get_prop_index(ctx, 1, duk_uarridx_t(i));
        // Elements are not converted: a hole or the text "7" is sent as 0. The pop after it keeps
        // the value stack level, however long the array is.
        data[i] = byteOf(ctx, -1);
        duk_pop(ctx);
    }
    if (!self) return 0;
    HidDevice* d = self->device();
    duk_push_int(ctx, d ? d->sendReport(id, data) : -1);
    return 1;
}

duk_ret_t readReport(duk_context* ctx, USBHidDevice& self) {
    // Lives outside the inner block because duk_throw does not return: the report must be
    // destroyed before it is called.
    bool pushed;
    {
        std::vector<uint8_t> report;
        // Without a device the report stays empty and the script gets an empty array.
        if (HidDevice* d = self.device())
            report = linkwait::waiting(self.task(), [d](StopQuery* stop) { return d->readReport(stop); });
        pushed = pushBytes(ctx, report);
    }
    // After a failed push the engine's error lies on top of the stack, which is what duk_throw
    // raises.
    return pushed ? 1 : duk_throw(ctx);
}

// ---------------------------------------------------------------------------
// Module "UsbHid"

// A listed device's texts made valid for the engine beforehand, so that
// the pushes make no C++ objects.
struct Listed {
    std::string path;
    int interface_number, vendor_id, product_id;
    // Parallel to kTextKeys: texts[k] is stored under kTextKeys[k]. The initialiser in listDevices
    // must keep the same order of serial number, manufacturer, product.
    std::optional<std::string> texts[3];
};
constexpr const char* kTextKeys[3] = {"serial_number", "manufacturer_string", "product_string"};

std::optional<std::string> engineText(const std::optional<std::string>& text) {
    // Keeps absent and empty apart: a missing text stays missing and later gets no key, while one
    // that is present stays present even if it is empty.
    if (!text) return std::nullopt;
    return validText(text->data(), text->size());
}

duk_ret_t listDevices(duk_context* ctx) {
    const int n = duk_get_top(ctx);
    // A missing id is passed on as 0. A given one keeps its low 16 bits, so 0x12345 becomes 0x2345
    // and -1 becomes 65535.
    const uint16_t vendor = n >= 1 ? uint16_t(uint64_t(jsbind::argInt64(ctx, 0))) : 0;
    const uint16_t product = n >= 2 ? uint16_t(uint64_t(jsbind::argInt64(ctx, 1))) : 0;
    // Set inside the block and used after it, so that both vectors are gone before a possible
    // duk_throw.
    bool pushed;
    {
        std::vector<HidDescription> found;
        if (!usbhid::listDevices(vendor, product, found)) throwScriptError("UsbHid.listDevices() init error");
        std::vector<Listed> listed;
        for (const HidDescription& d : found)
            listed.push_back(Listed{validText(d.path.data(), d.path.size()), d.interface_number, d.vendor_id,
                                    d.product_id,
                                    {engineText(d.serial_number), engineText(d.manufacturer_string),
                                     engineText(d.product_string)}});
        auto fill = [&listed](duk_context* c) {
            duk_push_array(c);
            for (size_t i = 0; i < listed.size(); i++) {
                const Listed& d = listed[i];
                duk_push_object(c);
                duk_push_string(c, "hid_device");
                duk_put_prop_string(c, -2, "data_type");
                duk_push_lstring(c, d.path.data(), d.path.size());
                duk_put_prop_string(c, -2, "path");
                putInt(c, "interface_number", d.interface_number);
                putInt(c, "vendor_id", d.vendor_id);
                putInt(c, "product_id", d.product_id);
                for (int k = 0; k < 3; k++) {
                    if (!d.texts[k]) continue;  // not expressible: no key
                    duk_push_lstring(c, d.texts[k]->data(), d.texts[k]->size());
                    duk_put_prop_string(c, -2, kTextKeys[k]);
                }
                duk_put_prop_index(c, -2, duk_uarridx_t(i));
            }
        };
        pushed = jsbind::protectedPush(ctx, fill);
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t makeDevice(duk_context* ctx) {
    duk_size_t length = 0;
    // The comma expression reads the length only once scriptText has accepted the value; a wrong
    // argument count, a value that is no text and an empty text all give the same error.
    if (duk_get_top(ctx) != 1 || !scriptText(ctx, 0) || (duk_get_lstring(ctx, 0, &length), length == 0))
        throwScriptError("UsbHid.makeDevice() missing parameter");
    JSTask* task = jsbind::taskOf(ctx);
    if (!task) return 0;
    // The object first: a heap too full for it must not leave a device open.
    USBHidDevice* obj = USBHidDevice::createonstack(ctx, nullptr);
    if (!obj) return 0;
    std::string path;
    // Index 0 still holds the path, since the new object was pushed above it.
    scriptText(ctx, 0, &path);
    std::unique_ptr<HidDevice> device;
    // Both failures throw, so the code after the switch runs only with an open device. The object
    // created above then never receives one.
    switch (usbhid::openDevice(path, &device)) {
    case usbhid::OpenResult::InitFailed: throwScriptError("UsbHid.makeDevice() init error");
    case usbhid::OpenResult::OpenFailed:
        throwScriptError("UsbHid.makeDevice('%s') could not open device", path.c_str());
    case usbhid::OpenResult::Opened: break;
    }
    // From here the script object owns the device, and the local pointer is empty.
    obj->setDevice(std::move(device));
    return 1;
}

}  // namespace

const jsbind::Method* USBHidDevice::methods() {
    using jsbind::Unbound;
    static const jsbind::Method table[] = {
        method<dump>("dump"),
        method<setNonBlocking>("setNonBlocking"),
        method<sendReport>("sendReport"),
        method<readReport>("readReport"),
        {nullptr, nullptr, 0},
    };
    return table;
}

const jsbind::Method* UsbHidModule::methods() {
    static const jsbind::Method table[] = {
        {"listDevices", jsbind::guard<listDevices>, DUK_VARARGS},
        {"makeDevice", jsbind::guard<makeDevice>, DUK_VARARGS},
        {nullptr, nullptr, 0},
    };
    return table;
}

TAVEX_BINDING(UsbHid, makeModuleBinding<UsbHidModule>);
