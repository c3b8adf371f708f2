// Module "TLE": translates between scripts and the TLE set reader and
// matcher below the script layer.
#include "objects/tle_module.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/observer.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "io/transfers.h"
#include "base/url_mask.h"
#include "orbit/tle_set.h"

// Reads TLE sets from a URL or a file and gives them to scripts, either as a list of objects or as
// matches for a series of frequency observations. Both script functions load through loadTLESet,
// which fetches the text and parses it. They hold this one mutex while loading, and
// findMatchingTLE also while matching, so such work runs one call at a time across tasks. Script
// values are read before the lock is taken and results are pushed after it is released, so no
// script code runs under it.
std::mutex TleModule::mtx;

namespace {

// True only when a response arrived; on failure out is left as it was.
bool httpRequest(const std::string& url, std::string& out) {
    static const char* kWho = "char* http_request(char*, char*)";
    transfers::HttpOptions opt;
    // The transfer runs while the caller holds the mutex, so its limits also matter to other tasks
    // waiting to load a set.
    opt.timeout_s = TleModule::kDownloadTimeoutS;
    opt.max_body = TleModule::kMaxDownload;
    transfers::HttpResult r;
    // Transfers started by a script end when it is asked to stop.
    if (!transfers::httpTransfer(url, opt, r, currentStop())) {
        // A failure without an error text is not logged. Otherwise the URL is masked first, so
        // that credentials in it are not printed.
        if (!r.error.empty()) {
            const std::string shown = maskUrlCredentials(url);
            TAVEX_LOG_LIMITED_FOR(stderr, shown, "%s error: unable to request data from [%s]\n%s", kWho, shown.c_str(),
                                  r.error.c_str());
        }
        return false;
    }
    if (!r.has_response) return false;
    out.swap(r.response);
    return true;
}

// Returns undefined for a missing argument and an array otherwise. The array is empty if the
// argument is no usable text or the load fails, since a failed load leaves tles untouched.
duk_ret_t loadTLE(duk_context* ctx) {
    // Declared with one argument: a missing one reads as undefined.
    if (duk_get_top(ctx) == 0 || duk_is_undefined(ctx, 0)) return 0;
    std::string source;
    std::vector<Tle> tles;
    // The source is later passed on as a C string, which ends at the first NUL. Refusing such
    // texts keeps a shortened name from selecting another file.
    if (scriptText(ctx, 0, &source) && source.find('\0') == std::string::npos) {
        std::lock_guard<std::mutex> lk(TleModule::mtx);
        TleModule::loadTLESet(jsbind::taskOf(ctx), source, tles);
    }
    // All epochs are converted before the array is started, so a conversion that throws does so
    // before any result is built.
    std::vector<std::string> epochs;
    for (const Tle& t : tles) epochs.push_back(t.Epoch().ToString());
    duk_push_array(ctx);
    for (size_t i = 0; i < tles.size(); i++) {
        const Tle& t = tles[i];
        duk_push_object(ctx);
        putOutsideText(ctx, "data_type", "TLE");
        putOutsideText(ctx, "name", t.Name());
        duk_push_uint(ctx, t.NoradNumber());
        duk_put_prop_string(ctx, -2, "norad_number");
        putOutsideText(ctx, "L1", t.Line1());
        putOutsideText(ctx, "L2", t.Line2());
        putOutsideText(ctx, "epoch", epochs[i]);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    return 1;
}

// Reads "freq" (MHz) and "ts" (ms) of every element into a buffer of the
// engine, left on the stack: getters and valueOf run here, while the call
// holds nothing of its own and no lock. A null or undefined element is the
// engine's error for reading a property of it.
double* readObservations(duk_context* ctx, duk_size_t n) {
    // Each observation takes two doubles, frequency at 2*i and time at 2*i+1, so ten need 160
    // bytes. The engine owns the memory, which is reclaimed even if a getter throws; the buffer
    // must stay on the stack while the pointer is used.
    auto* buf = static_cast<double*>(duk_push_fixed_buffer(ctx, n * 2 * sizeof(double)));
    const duk_idx_t b = duk_get_top_index(ctx);
    for (duk_size_t i = 0; i < n; i++) {
        duk_get_prop_index(ctx, 0, duk_uarridx_t(i));
        if (duk_is_null_or_undefined(ctx, -1)) duk_to_object(ctx, -1);
        duk_get_prop_string(ctx, -1, "freq");
        // MHz become Hz: 437.5 is stored as 437500000. A missing property counts as 0.
        buf[2 * i] = duk_is_undefined(ctx, -1) ? 0.0 : duk_to_number(ctx, -1) * 1000000.0;
        duk_pop(ctx);
        duk_get_prop_string(ctx, -1, "ts");
        buf[2 * i + 1] = duk_is_undefined(ctx, -1) ? 0.0 : duk_to_number(ctx, -1);
        // Drops the time value and the element, leaving the buffer on top for the next round.
        duk_pop_2(ctx);
    }
    (void)b;
    return buf;
}

duk_ret_t findMatchingTLE(duk_context* ctx) {
    // Counted before readObservations leaves its buffer on the stack. With one argument that
    // buffer sits at index 1, so the later tests must use argc and not the current top.
    const duk_idx_t argc = duk_get_top(ctx);
    if (argc == 0 || !duk_is_array(ctx, 0)) return 0;
    const duk_size_t n = duk_get_length(ctx, 0);
    // Too short a series is answered with {continue: true} before the station or source is looked
    // at.
    if (n < 10) {
        duk_push_object(ctx);
        duk_push_true(ctx);
        duk_put_prop_string(ctx, -2, "continue");
        return 1;
    }
    // Runs before the strings and vectors below exist, because script getters may throw from
    // inside it.
    const double* raw = readObservations(ctx, n);
    SatObserver* obs = argc >= 2 ? SatObserver::popfromstack(ctx, 1) : nullptr;
    if (!obs) return 0;
    std::string source;
    const bool has_source = argc >= 3 && scriptText(ctx, 2, &source) && source.find('\0') == std::string::npos;

    std::vector<double> freq(n), ts(n);
    for (duk_size_t i = 0; i < n; i++) {
        freq[i] = raw[2 * i];
        ts[i] = raw[2 * i + 1];
    }
    const std::vector<CarrierShiftObservation> series = smoothObservations(freq, ts);
    const CoordGeodetic station = obs->getLocation();
    std::vector<TleMatch> rows;
    {
        // The lock covers loading and matching, and ends before the rows are pushed. Without a
        // usable source, or after a failed load, rows stays empty and the script gets an empty
        // array.
        std::lock_guard<std::mutex> lk(TleModule::mtx);
        std::vector<Tle> tles;
        if (has_source && TleModule::loadTLESet(jsbind::taskOf(ctx), source, tles))
            rows = matchTleSet(tles, station, series);
    }
    duk_push_array(ctx);
    for (size_t i = 0; i < rows.size(); i++) {
        duk_push_object(ctx);
        duk_push_int(ctx, rows[i].norad);
        duk_put_prop_string(ctx, -2, "norad_number");
        duk_push_int(ctx, rows[i].valid_observations);
        duk_put_prop_string(ctx, -2, "valid_observations");
        putNumber(ctx, "cumulative_error", rows[i].cumulative_error);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    return 1;
}

// findMatchingTLE takes a variable number of arguments so that its argument count shows which were
// really passed.
const jsbind::Method kTleMethods[] = {
    {"loadTLE", &jsbind::guard<loadTLE>, 1},
    {"findMatchingTLE", &jsbind::guard<findMatchingTLE>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

}  // namespace

// Takes no lock itself; both callers hold mtx. The out vector is replaced only on success, and
// true means the text was read, even if it held no element sets.
bool TleModule::loadTLESet(JSTask* task, const std::string& source, std::vector<Tle>& out) {
    std::string text;
    if (isUrlPath(source.c_str())) {
        if (!httpRequest(source, text)) return false;
    } else {
        SourceLoader* loader = task ? task->getSourceLoader() : nullptr;
        // Only names shorter than 4000 characters are mapped through the task's loader, which is
        // null without a task; longer ones go to the reader unchanged.
        const std::string path = source.size() < 4000 ? mapScriptPath(loader, source.c_str()) : source;
        if (!readTleFile(path, text)) return false;
    }
    out = parseTleSet(text.data(), text.size());
    return true;
}

const jsbind::Method* TleModule::methods() { return kTleMethods; }

TAVEX_BINDING(TLE, makeModuleBinding<TleModule>);
