/*
 * Turns sample blocks from a queue into GIF images of spectra over time, and serves their list and
 * the level range as JSON. A worker thread, started by the constructor, cuts the samples into
 * slices, computes and paints one row for each, and writes an image once enough rows wait. GET
 * returns the status; POST changes the range, which the worker picks up with its next image. The
 * worker and the request threads share the range, the history and the last image's figures under
 * mutex_. The destructor stops and joins the worker.
 */
#include "system/web/waterfall_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "base/config_file.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"
#include "dsp/waterfall_rows.h"
#include "gfx/gif_file.h"
#include "radio/iq_queue.h"

namespace {

// A number within -200 < v < 10 dB; anything else (no number, NaN, beyond
// the float range) is not one.
bool parseDb(const std::string& text, float& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    const float v = strtof(s, &end);
    // Text after the number is ignored, so "-80dB" gives -80. On failure out keeps its value,
    // which setRange relies on to keep the old bound.
    if (end == s || !std::isfinite(v) || !(v > -200.0f && v < 10.0f)) return false;
    out = v;
    return true;
}

void replyJson(mg_connection* conn, const std::string& text) {
    // No length is sent: closing the connection marks the end of the body.
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    mg_write(conn, text.data(), text.size());
}

// The folder as a person writes it: without a trailing '/'.
std::string shownFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A lone "/" survives the loop, so the root folder does not become an empty path.
    return folder;
}

// Why no image can be written into folder; empty when they can.
std::string folderProblem(const std::string& folder) {
    const std::string shown = shownFolder(folder);
    struct stat st {};
    if (stat(shown.c_str(), &st) != 0) {
        if (errno == ENOENT) return "image folder " + shown + " does not exist";
        return "image folder " + shown + ": " + strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "image folder " + shown + " is not a folder";
    // The rights of this process (a service user), and a read-only mount.
    if (faccessat(AT_FDCWD, shown.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "image folder " + shown + " is not writable: " + strerror(errno);
    // A full disk: one byte into a file without a name, which goes with its
    // descriptor (a file system without such files is left to the images).
    const int fd = open(shown.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    int err = errno;
    if (fd >= 0) {
        const char byte = 0;
        const bool written = write(fd, &byte, 1) == 1;
        // Taken before close, which may change errno. When the file opened, this also replaces the
        // stale errno saved above.
        err = written ? 0 : errno;
        close(fd);
    }
    // An error from open counts only if it says the disk or quota is full; a failed write is
    // reported whatever its reason.
    if (err == ENOSPC || err == EDQUOT) return "image folder " + shown + " is full: " + strerror(err);
    if (fd >= 0 && err != 0) return "image folder " + shown + " cannot be written: " + strerror(err);
    return std::string();
}

// The result becomes part of a file name and of a URL, where '/' would point into a subfolder and
// '?' would begin a query. A null name gives an empty one.
std::string cleanName(const char* name) {
    std::string s = name ? name : "";
    for (char& c : s)
        if (c == '/' || c == '?' || c == ' ') c = '_';
    return s;
}

} // namespace

int64_t GifWaterfallHandler::maxWindowSamples() {
    // Converts MiB to bytes and then to whole samples: the default 64 gives 67108864 bytes,
    // divided by the size of one sample. The setting is read once, at the first call.
    static const int64_t samples =
        (settings().getInt("waterfall", "max_window_mib", 64, 1, 16383, "MiB") << 20) / int64_t(sizeof(TYPECPX));
    return samples;
}

GifWaterfallHandler::GifWaterfallHandler(const char* queueName, int fftLength, int fftPerSecond,
                                         const char* directory, const char* urlPrefix)
    : n_(fftLength), per_second_(fftPerSecond), name_(cleanName(queueName)),
      folder_(directory ? directory : kDefaultFolder), prefix_(urlPrefix ? urlPrefix : kDefaultPrefix) {
    // The FFT length is the image width, which writeImage passes as a uint16_t; 65535 is the most
    // that holds.
    if (fftLength < 2 || fftLength > 65535) throw std::invalid_argument("FFT length out of range 2..65535");
    if (fftPerSecond < 1) throw std::invalid_argument("spectra per second below 1");
    // A waterfall that can write no image lists nothing: said now, once
    // (its failing writes are not said again), and the images come if the
    // folder does.
    const std::string problem = folderProblem(folder_);
    if (!problem.empty()) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m waterfall %s: %s\n", name_.c_str(), problem.c_str());
        fflush(stderr);
        write_failing_ = true;
    }
    waterfallPalette(palette_);
    queue_ = IQQueues::getInstance()->getQueue(queueName ? queueName : "", true);
    if (!queue_) throw std::invalid_argument("no queue");
    // Started last, because the worker uses the palette and the queue at once. A throw after this
    // point would destroy a joinable thread, which ends the process.
    worker_ = std::thread([this] { worker(); });
}

GifWaterfallHandler::~GifWaterfallHandler() {
    // The stop signal must precede the join, or the join could wait forever on a worker that is
    // still looping.
    stop_.kill();
    if (worker_.joinable()) worker_.join();
}

std::string GifWaterfallHandler::queueName() const { return queue_->getName(); }

void GifWaterfallHandler::worker() {
    // An exception leaving a thread would end the process. Here it is logged and ends only the
    // worker: requests are still answered, but no new images come.
    try {
        SpectrumSlices slices(n_, per_second_, maxWindowSamples());
        SpectrumLevels levels(n_);
        SignalStop stop(&stop_);
        std::vector<float> row(static_cast<size_t>(n_));
        CpxSampleQueue* q = queue_->getQueue();
        while (!stop_.killed()) {
            CpxBlock* b = popOrStop(q, &stop);
            if (!b) break;
            slices.append(b);
            // The worker owns every block it pops, from the queue as well as from slices, and must
            // free each one.
            CpxBlockFree(b);
            if (slices.waiting() < kMinRows) continue;

            // The height too must fit a uint16_t. With 70000 rows waiting, 65535 are painted and
            // 4465 stay for the next image.
            int rows = std::min(slices.waiting(), 65535);
            std::vector<uint8_t> pixels(size_t(rows) * size_t(n_));
            float min, max;
            {
                // The range is copied once, so a whole image is painted with the same one and a
                // POST need not wait for the painting.
                std::lock_guard<std::mutex> lock(mutex_);
                min = min_db_;
                max = max_db_;
            }
            // Both start at the wrong end, so that the first levels painted can replace them.
            float lo = 200.0f, hi = -200.0f;
            uint64_t number = 0;
            int64_t centre = 0;
            for (int r = 0; r < rows; r++) {
                CpxBlock* s = slices.pop();
                if (!s) {
                    // Slices ran out early: the image shrinks to the rows already painted.
                    rows = r;
                    break;
                }
                // The first slice's timestamp names the file, while the centre frequency kept is
                // that of the last slice.
                if (r == 0) number = uint64_t(s->timestamp);
                centre = s->center_freq;
                levels.compute(s, row.data());
                CpxBlockFree(s);
                paintRow(row.data(), n_, min, max, &pixels[size_t(r) * size_t(n_)], lo, hi);
            }
            if (rows > 0) writeImage(pixels.data(), rows, number, lo, hi, centre, float(slices.sampleRate()));
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "waterfall %s: %s\n", name_.c_str(), e.what());
    }
}

void GifWaterfallHandler::writeImage(const uint8_t* pixels, int rows, uint64_t number, float lo, float hi,
                                     int64_t centre, float rate) {
    const std::string file = name_ + "_" + std::to_string(number) + ".gif";
    const std::string path = folder_ + "/" + file;
    bool ok = false;
    int err = 0;
    if (ge_GIF* gif = ge_new_gif(path.c_str(), uint16_t(n_), uint16_t(rows), palette_, 8, -1)) {
        memcpy(gif->frame, pixels, size_t(rows) * size_t(n_));
        ge_add_frame(gif, 0);
        ok = ge_close_gif(gif);
    }
    // errno is read at once, since the logging and the unlink below may change it.
    if (!ok) err = errno;
    sayWrite(ok, err);
    // Only whole images are listed; a partial file goes.
    if (!ok) unlink(path.c_str());
    // Locked only after the file work above, so requests do not wait for the image to be written.
    // The figures are updated even when the write failed; the history is not.
    std::lock_guard<std::mutex> lock(mutex_);
    data_min_ = lo;
    data_max_ = hi;
    centre_hz_ = centre;
    sample_rate_ = rate;
    if (!ok) return;
    // The same name again (two images starting in one millisecond) replaced the file.
    auto same = std::find(history_.begin(), history_.end(), file);
    // Only the entry goes, since the file on disk is already the new one. A leftover duplicate
    // would later, on reaching the front, delete a file that is still listed.
    if (same != history_.end()) history_.erase(same);
    if (int(history_.size()) >= kHistory) {
        // The oldest image leaves the disk together with its entry, which bounds the space this
        // run's listed images take.
        unlink((folder_ + "/" + history_.front()).c_str());
        history_.pop_front();
    }
    history_.push_back(file);
}

void GifWaterfallHandler::sayWrite(bool ok, int err) {
    // A full disk fails every image from then on: said when the images
    // stop, not for each of them (and at most once a minute if they come
    // and go).
    if (ok || write_failing_) {
        // Success clears the flag and a repeated failure keeps it, both silently: of fail, fail,
        // success, fail, only the first and last get past here. After the constructor only the
        // worker touches the flag, so it needs no lock.
        write_failing_ = !ok;
        return;
    }
    write_failing_ = true;
    write_log_.print(stderr, "\33[43m[ERROR]\33[0m waterfall %s: cannot write images into %s: %s; no new images until "
                     "a write succeeds\n", name_.c_str(), shownFolder(folder_).c_str(),
                     err ? strerror(err) : "write failed");
}

std::string GifWaterfallHandler::status() {
    // Held while the whole reply is built, so the list and the figures belong together.
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::ordered_json j;
    if (history_.empty()) {
        // Without images the field is null, not an empty list.
        j["images"] = nullptr;
    } else {
        nlohmann::ordered_json images = nlohmann::ordered_json::array();
        for (const std::string& f : history_) images.push_back({{"file", prefix_ + f}});
        j["images"] = images;
    }
    j["history_size"] = kHistory;
    j["mFFTLength"] = n_;
    j["mFFT_per_seconds"] = per_second_;
    j["mPMin"] = min_db_;
    j["mPMax"] = max_db_;
    j["dataMin"] = data_min_;
    j["dataMax"] = data_max_;
    j["imageHeight"] = kMinRows;
    // Hz to MHz: 100500000 becomes 100.5.
    j["center_freq"] = double(centre_hz_) / 1e6;
    j["sample_rate"] = sample_rate_;
    return j.dump();
}

std::string GifWaterfallHandler::setRange(const std::string* minDB, const std::string* maxDB) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting from the current range, a missing or unreadable bound keeps its old value. With -60
    // to -20 in force, minDB=-10 alone gives -10 to -20, which is upside down and is dropped.
    float lo = min_db_, hi = max_db_;
    if (minDB) parseDb(*minDB, lo);
    if (maxDB) parseDb(*maxDB, hi);
    // An empty or upside-down range changes nothing.
    if (lo < hi) {
        min_db_ = lo;
        max_db_ = hi;
    }
    nlohmann::ordered_json j;
    // The reply carries the range now in force, so a client can tell whether its values were
    // taken.
    j["mPMin"] = min_db_;
    j["mPMax"] = max_db_;
    return j.dump();
}

bool GifWaterfallHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    // status() has released the mutex before the reply is sent, so a slow client cannot hold up
    // the worker.
    replyJson(conn, status());
    return true;
}

bool GifWaterfallHandler::handlePost(CivetRequest& request) {
    mg_connection* conn = request.conn();
    std::string lo, hi;
    const bool has_lo = request.getParam("minDB", lo);
    const bool has_hi = request.getParam("maxDB", hi);
    // A null pointer tells setRange that the parameter was absent.
    replyJson(conn, setRange(has_lo ? &lo : nullptr, has_hi ? &hi : nullptr));
    return true;
}
