/*
 * Gives scripts two modules that open radio receivers and hand each one back as a JSRadio object.
 * A module method copies its arguments out of the Duktape stack, the driver layer opens the device
 * and returns a shared_ptr, and pushRadio() wraps that in a script object. A missing or non-object
 * argument throws in the RTLSDR module but gives undefined in the Soapy one. A device that cannot
 * be opened gives undefined in both, with a message that passes through a LogLimit first.
 */
#include "objects/receiver_modules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/jsradio.h"
#include "js/script_values.h"
#include "radio/rtlsdr_radio.h"
#include "radio/soapy_radio.h"

namespace {

// Leaves a new JSRadio over radio on the stack; undefined when there is none.
duk_ret_t pushRadio(duk_context* ctx, JSTask* task, std::shared_ptr<RadioDevice> radio) {
    if (!radio) return 0;
    JSRadio* obj = JSRadio::createonstack(ctx, task);
    if (!obj) return 0;
    obj->setRadio(std::move(radio));
    return 1;
}

// Property key of the object at idx as text, when it is one (no other
// type is converted: a getter or toString could run script code).
bool optionalText(duk_context* ctx, duk_idx_t idx, const char* key, std::string* out) {
    // Duktape pushes undefined for an absent key, so one value lands on the stack in either case
    // and the single pop below keeps it balanced.
    duk_get_prop_string(ctx, idx, key);
    // A C text ends at its first zero: one inside is no text.
    const bool found = scriptText(ctx, -1, out) && out->find('\0') == std::string::npos;
    duk_pop(ctx);
    return found;
}

// ---------------------------------------------------------------------------
// RTLSDR

duk_ret_t rtlList(duk_context* ctx) {
    std::vector<RtlDeviceInfo> devices = listRTLSDR();
    duk_push_array(ctx);
    duk_uarridx_t at = 0;
    for (const RtlDeviceInfo& d : devices) {
        duk_push_object(ctx);
        duk_push_string(ctx, "rtlsdr_device");
        duk_put_prop_string(ctx, -2, "data_type");
        // Scripts count devices from 1 and the driver from 0: driver index 0 is listed as 1, and
        // makeDevice() takes the 1 off again.
        duk_push_int(ctx, d.index + 1);
        duk_put_prop_string(ctx, -2, "index");
        // USB strings come from the device: never trusted as valid text.
        pushOutsideText(ctx, d.serial);
        duk_put_prop_string(ctx, -2, "serial");
        pushOutsideText(ctx, d.manufacturer);
        duk_put_prop_string(ctx, -2, "manufacturer");
        pushOutsideText(ctx, d.product);
        duk_put_prop_string(ctx, -2, "product");
        // Stores the finished object in the array and pops it, which leaves the array on top for
        // the next device.
        duk_put_prop_index(ctx, -2, at++);
    }
    return 1;
}

duk_ret_t rtlMakeDevice(duk_context* ctx) {
    const duk_idx_t argc = duk_get_top(ctx);
    if (argc < 1) throwScriptError("RTLSDR.makeDevice() error check parameters.");
    if (!duk_is_object(ctx, 0) || duk_is_function(ctx, 0))
        throwScriptError("RTLSDR.makeDevice( p ) wrong type (object expected).");
    std::string serial, name;
    const bool has_serial = optionalText(ctx, 0, "serial", &serial);
    int index = -1;
    bool given_index = false;
    std::string given_index_text;
    duk_get_prop_string(ctx, 0, "index");
    if (duk_is_number(ctx, -1)) {
        const int64_t n = jsbind::toInt64(duk_get_number(ctx, -1));
        // The range is checked before the subtraction and the narrowing: 1 becomes 0, while 0 or
        // -3 leaves index at -1. given_index still records that a number was there, for the
        // message below.
        if (n >= 1 && n <= 0x7fffffff) index = int(n - 1);
        given_index = true;
        given_index_text = std::to_string(n);
    }
    duk_pop(ctx);
    // A name counts only with exactly two arguments; a second argument that is not text is treated
    // as no name.
    const bool has_name = argc == 2 && scriptText(ctx, 1, &name);
    // optionalText() treats a text with a zero inside as absent; here such a name ends the call
    // with undefined instead.
    if (has_name && name.find('\0') != std::string::npos) return 0;
    JSTask* task = jsbind::taskOf(ctx);
    if (!task) throwScriptError("RTLSDR.makeDevice() internal error #ref");
    std::string why;
    std::shared_ptr<RadioDevice> radio =
        openRTLSDR(has_name ? name.c_str() : nullptr, has_serial ? serial.c_str() : nullptr, index, &why);
    if (!radio) {
        // A script may try device after device: said a few times, then held back.
        static LogLimit said(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
        // Replaces the driver's reason when the number itself was out of range and no serial was
        // given: index 0 yields "no device at index 0 (indexes count from 1)".
        if (!has_serial && index < 0 && given_index) why = "no device at index " + given_index_text + " (indexes count from 1)";
        said.printFor(stderr, why, "RTLSDR.makeDevice(): %s\n", why.c_str());
        return 0;
    }
    return pushRadio(ctx, task, std::move(radio));
}

// DUK_VARARGS lets makeDevice see the real argument count through duk_get_top(); a fixed count
// would pad or cut the arguments. The null entry ends the table.
const jsbind::Method kRtlMethods[] = {
    {"list", &jsbind::guard<rtlList>, 0},
    {"makeDevice", &jsbind::guard<rtlMakeDevice>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Soapy

duk_ret_t soapyMakeDevice(duk_context* ctx) {
    JSTask* task = jsbind::taskOf(ctx);
    if (duk_get_top(ctx) != 1 || !task || !duk_is_object(ctx, 0) || duk_is_function(ctx, 0)) return 0;
    if (!duk_has_prop_string(ctx, 0, "query")) return 0;
    std::string query, settings, name;
    if (!optionalText(ctx, 0, "query", &query)) return 0;
    const bool has_settings = optionalText(ctx, 0, "settings", &settings);
    bool has_name = false;
    duk_get_prop_string(ctx, 0, "device_id");
    // A device_id that is present but not text does not fall back to device_name: {device_id: 5,
    // device_name: "a"} opens without a name.
    const bool id_given = !duk_is_undefined(ctx, -1);
    duk_pop(ctx);
    has_name = optionalText(ctx, 0, id_given ? "device_id" : "device_name", &name);

    std::shared_ptr<RadioDevice> radio = openSoapy(query.c_str(), has_settings ? settings.c_str() : nullptr,
                                                   has_name ? name.c_str() : nullptr);
    if (!radio) {
        // The console ends the line itself. A script may retry in a loop.
        static LogLimit said(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
        uint64_t held = 0;
        int64_t since = 0;
        // At most the first 1023 bytes of the query go into the message, so a huge script string
        // cannot make a huge console line.
        if (said.admitFor(query, &held, &since))
            task->sendConsole("Error : Soapy device [query=" + query.substr(0, 1023) + "] cannot be opened." +
                              logHeldNote(held, since));
        return 0;
    }
    return pushRadio(ctx, task, radio);
}

const jsbind::Method kSoapyMethods[] = {
    {"makeDevice", &jsbind::guard<soapyMakeDevice>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* RTLSDRModule::methods() { return kRtlMethods; }
const jsbind::Method* SoapyModule::methods() { return kSoapyMethods; }

TAVEX_BINDING(RTLSDR, makeModuleBinding<RTLSDRModule>);
TAVEX_BINDING(Soapy, makeModuleBinding<SoapyModule>);
