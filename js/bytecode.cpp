/*
 * Frames engine dumps so that they can be stored as files, and checks them again before loading.
 * compile() builds a dump in a short-lived engine heap and wrap() adds the marker and trailer;
 * verify() tests each of those parts and returns the span between them. Separately, save() records
 * the identity of the file it wrote in a mutex-guarded map. trustedFile() asks that map first and
 * only then compares the resolved path with a folder that is worked out once per process.
 */
#include "js/bytecode.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <duktape.h>

#include "base/config_file.h"
#include "base/file_checks.h"

namespace bytecode {
namespace {

// Eight characters without a closing zero, so sizeof kMagic is exactly the 8 bytes at trailer
// offsets 16 to 23.
constexpr char kMagic[8] = {'T', 'V', 'X', 'D', 'U', 'M', 'P', '1'};

// Dumps differ between engine versions; one made by another is refused too.
constexpr uint32_t kEngineVersion = uint32_t(DUK_VERSION);

// Lowest byte first on any host: 0x0102 written in 4 bytes becomes 02 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(char((v >> (8 * i)) & 0xFF));
}

uint64_t getLE(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one.
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

struct CompileArgs {
    const std::string* source;
    const std::string* file_name;
};

// Runs inside duk_safe_call, so a syntax error comes back to compile() as a value. duk_compile
// expects the file name on top of the source and replaces both with a function, which the dump
// call turns into the one returned buffer.
duk_ret_t compileAndDump(duk_context* ctx, void* udata) {
    auto* args = static_cast<CompileArgs*>(udata);
    duk_push_lstring(ctx, args->source->data(), args->source->size());
    duk_push_lstring(ctx, args->file_name->data(), args->file_name->size());
    duk_compile(ctx, 0);
    duk_dump_function(ctx);
    return 1;
}

} // namespace

uint32_t crc32(const void* data, size_t length) {
    static const auto table = [] {
        // Built once, on the first call; each entry is the result of eight shift steps for one
        // byte value.
        struct T { uint32_t v[256]; } t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; i++) c = table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool isPrecompiled(const char* text, size_t length) {
    // Plain char may be signed, where byte 0xFF would read as -1 and not equal kMarker; hence the
    // cast.
    return text && length > 1 && static_cast<unsigned char>(text[0]) == kMarker;
}

// The output pointers may be null, and the dump outputs are written only on success.
bool verify(const char* text, size_t length, const char** dump, size_t* dump_length, const char** why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!isPrecompiled(text, length)) return fail("not a precompiled script");
    // The smallest accepted text has 26 bytes: marker, one dump byte and trailer. This also keeps
    // the subtractions below from wrapping.
    if (length < 1 + kTrailerSize + 1) return fail("precompiled script too short (truncated?)");
    const auto* end = reinterpret_cast<const unsigned char*>(text) + length;
    const unsigned char* trailer = end - kTrailerSize;
    if (memcmp(trailer + 16, kMagic, sizeof kMagic) != 0)
        return fail("precompiled script without a valid trailer (truncated or not made by tavex)");
    uint64_t n = getLE(trailer, 8);
    // Must precede the checksum, because n comes from the text itself and sets how far crc32()
    // reads. A text of 100 bytes has to state 75.
    if (n != length - 1 - kTrailerSize) return fail("precompiled script length does not match its trailer");
    if (getLE(trailer + 8, 4) != kEngineVersion) return fail("precompiled script made for another engine version");
    if (getLE(trailer + 12, 4) != crc32(text + 1, size_t(n))) return fail("precompiled script checksum mismatch");
    if (dump) *dump = text + 1;
    if (dump_length) *dump_length = size_t(n);
    return true;
}

// Order and widths must match the offsets verify() reads: 0, 8, 12 and 16. The checksum leaves out
// the marker.
std::string wrap(const void* dump, size_t length) {
    std::string out;
    out.reserve(1 + length + kTrailerSize);
    out.push_back(char(kMarker));
    out.append(static_cast<const char*>(dump), length);
    putLE(out, length, 8);
    putLE(out, kEngineVersion, 4);
    putLE(out, crc32(dump, length), 4);
    out.append(kMagic, sizeof kMagic);
    return out;
}

namespace {

// Device and inode name the file; size and modification time reveal a later write.
struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileId idOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::mutex& ownMutex() {
    static std::mutex m;
    return m;
}

// Files save() wrote, by device and inode; kept to the end of the process.
std::map<std::pair<dev_t, ino_t>, FileId>& ownFiles() {
    // Not destroyed at exit, so a thread still running then can use it. Hold ownMutex() while
    // using the map.
    static auto* files = new std::map<std::pair<dev_t, ino_t>, FileId>();
    return *files;
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

} // namespace

const std::string& trustedFolder() {
    static const std::string folder = [] {
        std::string f = settings().get("scripts", "precompiled_folder").value_or("");
        if (f.empty()) f = getExePath() + "/scripts";
        // Compared as the file system resolves it; a folder that does not
        // exist trusts nothing.
        std::string abs = absolute(f);
        return abs.empty() ? f : abs;
    }();
    return folder;
}

bool trustedFile(const char* path, const struct stat& st) {
    {
        std::lock_guard<std::mutex> lock(ownMutex());
        auto it = ownFiles().find({st.st_dev, st.st_ino});
        // A file changed since save() fails this comparison but can still pass by its folder.
        if (it != ownFiles().end() && it->second == idOf(st)) return true;
    }
    if (!path) return false;
    const std::string file = absolute(path);
    const std::string& folder = trustedFolder();
    // The character after the prefix must be a slash: with folder /opt/s, /opt/s/a.js passes and
    // /opt/s2/a.js does not. The root folder already ends in its slash.
    return !file.empty() && !folder.empty() && folder[0] == '/' &&
           file.compare(0, folder.size(), folder) == 0 && (folder == "/" || file[folder.size()] == '/');
}

bool save(const std::string& path, const std::string& text) {
    const int fd = filecheck::openRegular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // A write may take fewer bytes than asked, so the loop resumes at done.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    struct stat st;
    // Taken after the last write and through the descriptor, so the recorded size and time are
    // those of the finished file, whatever path names by then.
    const bool ok = done == text.size() && fsync(fd) == 0 && fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return false;
    std::lock_guard<std::mutex> lock(ownMutex());
    ownFiles()[{st.st_dev, st.st_ino}] = idOf(st);
    return true;
}

bool compile(const std::string& source, const std::string& file_name, std::string* out, std::string* error) {
    duk_context* ctx = duk_create_heap_default();
    if (!ctx) {
        if (error) *error = "cannot create an engine heap";
        return false;
    }
    CompileArgs args{&source, &file_name};
    bool ok = duk_safe_call(ctx, compileAndDump, &args, 0, 1) == DUK_EXEC_SUCCESS;
    if (ok) {
        duk_size_t len = 0;
        const void* bytes = duk_get_buffer_data(ctx, -1, &len);
        // The buffer belongs to the heap, so it is copied before duk_destroy_heap; the error text
        // likewise.
        if (out) *out = wrap(bytes, len);
    } else if (error) {
        *error = duk_safe_to_string(ctx, -1);
    }
    duk_destroy_heap(ctx);
    return ok;
}

} // namespace bytecode
