// The script module "UsbHid" (lists USB-HID devices, opens one by path) and
// the class "USBHidDevice" (output and input reports of an open device).
// The devices are io/usb_hid's; these only translate arguments.
#pragma once

#include <duktape.h>

#include <memory>

#include "io/usb_hid.h"
#include "js/binding.h"

class JSTask;

class USBHidDevice : public jsbind::ScriptClass<USBHidDevice> {
public:
    static constexpr const char* kScriptName = "USBHidDevice";
    static constexpr const char* kFactoryTag = "USBHidDevice_ref";
    // The most data bytes a report copy may take; a larger array is the
    // memory error of sendReport.
    static constexpr size_t kMaxReportData = size_t(1) << 20;

    USBHidDevice(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    USBHidDevice(const USBHidDevice&) = delete;
    USBHidDevice& operator=(const USBHidDevice&) = delete;

    static const jsbind::Method* methods();
    // No arguments: an object without device; any argument: an object
    // without native part.
    static USBHidDevice* construct(duk_context* ctx, JSTask* task, bool from_native);

    // Takes the open device; it is closed when the object goes.
    void setDevice(std::unique_ptr<HidDevice> device) { device_ = std::move(device); }
    HidDevice* device() const { return device_.get(); }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::unique_ptr<HidDevice> device_;
};

struct UsbHidModule {
    static constexpr const char* kScriptName = "UsbHid";
    static constexpr const char* kWrapperName = "DUKUsbHidWrapper";
    static const jsbind::Method* methods();
};
