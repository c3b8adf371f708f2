/*
 * Loads script sources from local files, URLs and archives, and caches some of them by name.
 * loaderFactory picks the loader by the path's suffix, and the loader's constructor fetches the
 * root resource; related names then go through mapPath to a file, or through find to an archive
 * entry. Each load is held to the configured size limit and ends in a SourceCode that owns its
 * bytes. Resources in the cache belong to the loader and the rest to whoever received them, which
 * is why releaseResource, not a plain delete, gives them back. A mutex guards the cache because
 * loads can run on several threads.
 */
#include "js/sourceloader.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "base/config_file.h"
#include "base/url_mask.h"
#include "base/file_checks.h"
#include "base/lazy_library.h"
#include "base/log_limit.h"
#include "js/bytecode.h"
#include "js/vmsystem.h"

namespace {
constexpr long kProcSuperMagic = 0x9FA0;
constexpr long kSysfsMagic = 0x62656572;
constexpr size_t kMaxMapped = 4095;  // characters of a mapped path; the buffer holds 4096 with the NUL
constexpr long kUrlTimeoutS = 2;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultScriptMiB = 64;
// A script text's length travels as a 32-bit engine integer.
constexpr uint64_t kMaxScriptMiB = 1024;
constexpr size_t kReadChunk = 64 * 1024;

// Cuts silently at 4095 bytes; out must have room for 4096.
void copyLimited(const std::string& s, char* out) {
    size_t n = s.size() < kMaxMapped ? s.size() : kMaxMapped;
    memcpy(out, s.data(), n);
    out[n] = '\0';
}

// Paths may be URLs: their passwords never reach the log.
std::string errorLine(const char* format, const char* a, const char* b) {
    const std::string x = maskUrlCredentials(a ? a : ""), y = maskUrlCredentials(b ? b : "");
    const int n = snprintf(nullptr, 0, format, x.c_str(), y.c_str());
    // The extra byte gives snprintf room for its NUL and is dropped again by the resize below.
    std::string line(n > 0 ? size_t(n) + 1 : 1, '\0');
    snprintf(&line[0], line.size(), format, x.c_str(), y.c_str());
    line.resize(n > 0 ? size_t(n) : 0);
    return "\33[43m[ERROR]\33[0m " + line;
}

void reportError(const char* format, const char* a, const char* b) {
    fprintf(stderr, "%s\n", errorLine(format, a, b).c_str());
    fflush(stderr);
}

// A fetch answered with another status than 200 gives no resource: the
// status is the reason (transport failures are reported by the fetch).
void reportHttpStatus(const char* url, long status) {
    if (status > 0 && status != 200)
        reportError("fetching [%s]: HTTP status %s", url, std::to_string(status).c_str());
}

std::string mibText(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// Reads fd to its end into bytes, refusing more than limit bytes. Straight
// into the vector: loads also run on server worker threads, whose stacks
// are too small for a read buffer of this size. The buffer holds the size
// the file claims and one byte more, so a file that kept its size takes
// one read and one that finds its end; a file that grew meanwhile is read
// on in chunks.
bool readAll(int fd, uint64_t limit, size_t expected, std::vector<char>& bytes, const char* path) {
    size_t used = bytes.size();
    // With expected = 100 the first read asks for 101 bytes and gets 100; the next asks for 1,
    // gets 0 and ends the loop.
    size_t want = expected + 1;
    for (;;) {
        if (bytes.size() < used + want) bytes.resize(used + want);
        ssize_t n = read(fd, bytes.data() + used, want);
        if (n < 0 && errno == EINTR) continue;
        // Trims the unfilled tail at end of file and on error, so bytes holds only what was read.
        if (n <= 0) bytes.resize(used);
        if (n < 0) {
            reportError("reading file [%s]: %s", path, strerror(errno));
            return false;
        }
        if (n == 0) return true;
        // Checked after every read, because the file may have grown past the size tested before
        // the call. Exactly limit bytes are still accepted.
        if (used + size_t(n) > limit) {
            bytes.resize(used);
            reportError("script [%s] is larger than %s (scripts/max_script_mib)", path, mibText(limit).c_str());
            return false;
        }
        used += size_t(n);
        want = used <= expected ? expected + 1 - used : kReadChunk;
    }
}
} // namespace

uint64_t loadScriptSizeLimit(const std::string& conf_path) {
    ConfigFile conf;
    conf.load(conf_path);
    // The setting is in MiB and the result in bytes: the default of 64 gives 67108864.
    return uint64_t(conf.getInt("scripts", "max_script_mib", int64_t(kDefaultScriptMiB), 1, int64_t(kMaxScriptMiB),
                                "MiB")) *
           kMiB;
}

uint64_t scriptSizeLimit() {
    // Read once, on the first call; a later change of the configuration has no effect on a running
    // process.
    static const uint64_t limit = loadScriptSizeLimit(configFilePath());
    return limit;
}

// ---------------------------------------------------------------------------
// SourceCode

SourceCode::~SourceCode() { free(content_); }

// Copies the bytes and adds a NUL that length_ does not count. The old content is freed only after
// the copy succeeded, so a false return leaves the object as it was.
bool SourceCode::setContent(const char* bytes, uint64_t length) {
    char* p = static_cast<char*>(malloc(length + 1));
    if (!p) return false;
    if (length) memcpy(p, bytes, length);
    p[length] = '\0';
    free(content_);
    content_ = p;
    length_ = length;
    return true;
}

// Replaces the content with n zero bytes rather than cutting or extending it. When memory runs
// out, the old content and length both stay, and the caller gets no sign except getLength.
void SourceCode::setLength(uint64_t n) {
    char* p = static_cast<char*>(calloc(n + 1, 1));
    if (!p) return;
    free(content_);
    content_ = p;
    length_ = n;
}

// ---------------------------------------------------------------------------
// SourceLoader

bool isUrlPath(const char* path) {
    // The comparison is case-sensitive, so a scheme in capitals counts as a local path.
    return path && (strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0);
}

// Judges by the name alone, never by content: "dir/Pack.ZIP" and "x.tar.gz" are archives, while a
// file called just ".zip" is not, since something must precede the suffix.
bool isArchivePath(const char* path) {
    if (!path) return false;
    std::string name(path, strnlen(path, 4096));
    // A URL's query or fragment is not part of its file name.
    if (isUrlPath(path)) name = name.substr(0, name.find_first_of("?#"));
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) c = char(tolower((unsigned char)c));
    static const char* suffixes[] = {".zip", ".tar", ".rar", ".gz", ".tgz", ".bz", ".bz2",
                                     ".tbz", ".tbz2", ".iso", ".ar"};
    for (const char* sfx : suffixes) {
        size_t n = strlen(sfx);
        if (name.size() > n && name.compare(name.size() - n, n, sfx) == 0) return true;
    }
    return false;
}

// The caller owns the loader. An archive without a usable boot.js gives null, but a local or URL
// loader is returned even if its root failed to load, so getRootResource needs its own check.
SourceLoader* SourceLoader::loaderFactory(const char* path) {
    if (!path) return nullptr;
    if (!isArchivePath(path)) return new LocalSourceLoader(path);
    auto* loader = new ArchiveSourceLoader(path);
    if (!loader->getRootResource()) {
        delete loader;
        return nullptr;
    }
    return loader;
}

// The root may also sit in the cache, as one loaded from an archive or URL can, and must then be
// deleted only once.
SourceLoader::~SourceLoader() {
    bool root_cached = false;
    for (auto& kv : cache_) {
        if (kv.second == root_) root_cached = true;
        delete kv.second;
    }
    cache_.clear();
    if (!root_cached) delete root_;
}

void SourceLoader::cache(SourceCode* code) {
    // Contents of five bytes or fewer are not cached and so stay the caller's.
    if (!code || code->getLength() <= 5) return;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // emplace keeps an existing entry of the same name. The new code is then not taken over, and
    // callers have to look up which object won.
    cache_.emplace(code->getName(), code);
}

bool SourceLoader::isCached(const char* name) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return name && cache_.count(name) > 0;
}

SourceCode* SourceLoader::getFromCache(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = cache_.find(name);
    return it == cache_.end() ? nullptr : it->second;
}

void SourceLoader::releaseResource(SourceCode* code) {
    // Compares pointers, not names: a duplicate whose name is cached with another object is still
    // deleted. The root and cached resources stay until the loader goes.
    if (!code || code == root_ || getFromCache(code->getName()) == code) return;
    delete code;
}

// ---------------------------------------------------------------------------
// Local files and URLs

LocalSourceLoader::LocalSourceLoader(const char* path) : SourceLoader(path) {
    if (path) root_ = loadFile(path);
}

void LocalSourceLoader::setBasePath(const char* path) {
    base_dir_ = path ? path : "";
    has_base_ = true;
}

// Returns null after any failure. A URL result may be owned by the cache, while a local file is
// read anew on each call and never cached here, so callers hand both back through releaseResource.
SourceCode* LocalSourceLoader::loadFile(const char* path) {
    if (!path) return nullptr;
    const uint64_t limit = scriptSizeLimit();
    if (isUrlPath(path)) {
        long length = 0, status = -1;
        char* body = VMSystem::getInstance()->performHTTPRequest(path, nullptr, kUrlTimeoutS, &length, &status);
        if (!body) {
            reportHttpStatus(path, status);
            return nullptr;
        }
        // Tested before the body is copied, and a negative length is refused before the cast could
        // turn it into a huge one.
        if (length < 0 || uint64_t(length) > limit) {
            free(body);
            reportError("script [%s] is larger than %s (scripts/max_script_mib)", path, mibText(limit).c_str());
            return nullptr;
        }
        auto* code = new SourceCode();
        code->setName(path);
        code->setResourcePath(path);
        bool stored = code->setContent(body, uint64_t(length));
        code->setLoader(this);
        free(body);
        if (!stored) {
            delete code;
            reportError("loading [%s]: %s", path, "out of memory");
            return nullptr;
        }
        // A cached resource belongs to the cache; the caller must not delete it.
        SourceCode* cached = getFromCache(path);
        // The URL was fetched again, but the first copy wins: other users may hold pointers to it,
        // so it is neither replaced nor freed.
        if (cached) {
            delete code;
            return cached;
        }
        cache(code);
        return code;
    }
    struct stat st;
    const char* why = nullptr;
    // st is filled by the open and serves both the size check and the bytecode trust check below.
    int fd = filecheck::openRegular(path, O_RDONLY, 0, &why, &st);
    if (fd < 0) {
        // A script may ask for a missing file in a loop.
        TAVEX_LOG_LIMITED_FOR(stderr, path, "%s\n", errorLine("opening file [%s]: %s", path, why).c_str());
        return nullptr;
    }
    std::vector<char> bytes;
    struct statfs fs;
    bool ok = true;
    if (fstatfs(fd, &fs) == 0 && (long(fs.f_type) == kProcSuperMagic || long(fs.f_type) == kSysfsMagic)) {
        // Such files claim no size; their first page is what they hold.
        bytes.resize(4096);
        // A single read: anything past the first 4096 bytes is left out.
        ssize_t n = read(fd, bytes.data(), bytes.size());
        bytes.resize(n > 0 ? size_t(n) : 0);
    } else if (uint64_t(st.st_size) > limit) {
        // Refuses by the claimed size before reading anything; readAll repeats the test on the
        // bytes that really arrive.
        reportError("script [%s] is larger than %s (scripts/max_script_mib)", path, mibText(limit).c_str());
        ok = false;
    } else {
        ok = readAll(fd, limit, size_t(st.st_size), bytes, path);
    }
    close(fd);
    if (!ok) return nullptr;

    char abs[PATH_MAX];
    // The base directory comes from the first file loaded and later loads do not move it. Links
    // are resolved first: if /a/run.js points to /b/run.js, related names are looked up in /b.
    if (!realpath(path, abs)) {
        base_dir_.clear();
        has_base_ = false;
    } else if (!has_base_) {
        base_dir_ = dirname(abs);
        has_base_ = true;
    }
    auto* code = new SourceCode();
    code->setName(path);
    code->setResourcePath(path);
    code->setLoader(this);
    // Trust is worked out only for content recognised as precompiled, and before the resource is
    // handed out.
    if (bytecode::isPrecompiled(bytes.data(), bytes.size())) code->setBytecodeTrusted(bytecode::trustedFile(path, st));
    if (!code->setContent(bytes.data(), bytes.size())) {
        delete code;
        reportError("loading [%s]: %s", path, "out of memory");
        return nullptr;
    }
    return code;
}

// With base /srv/app, "lib/a.js" becomes /srv/app/lib/a.js. Absolute paths and URLs pass
// unchanged, as does every name while no base is set. Nothing is normalised, so ".." parts stay in
// the result.
void LocalSourceLoader::mapPath(const char* name, char* out) {
    if (!name) {
        out[0] = '\0';
        return;
    }
    if (name[0] == '/' || isUrlPath(name) || !has_base_) copyLimited(name, out);
    else copyLimited(base_dir_ + "/" + name, out);
}

SourceCode* LocalSourceLoader::loadRelatedResource(const char* name) {
    if (!name || !*name) return nullptr;
    return loadFile(mapScriptPath(this, name).c_str());
}

std::string mapScriptPath(SourceLoader* loader, const char* path) {
    if (!path) return std::string();
    // Without a loader there is no base directory, and the path is used as given.
    if (!loader) return path;
    char mapped[kMaxMapped + 1];
    // Keeps the result an empty string should a loader's mapPath write nothing.
    mapped[0] = '\0';
    loader->mapPath(path, mapped);
    return mapped;
}

// ---------------------------------------------------------------------------
// Archives

ArchiveSourceLoader::ArchiveSourceLoader(const char* path) : SourceLoader(path) {
    if (isUrlPath(path)) {
        long length = 0, status = -1;
        // The download must come before openReader, which reads the archive from this buffer. The
        // buffer is kept until the destructor because each uncached find opens it again.
        downloaded_ = VMSystem::getInstance()->performHTTPRequest(path, nullptr, kUrlTimeoutS, &length, &status);
        if (!downloaded_) reportHttpStatus(path, status);
        downloaded_len_ = downloaded_ ? size_t(length) : 0;
    }
    int fd = -1;
    struct archive* a = openReader(&fd);
    // The root stays unset here, which makes loaderFactory give up on this loader.
    if (!a) return;
    struct stat st;
    // Must be settled before find, which stamps the flag on each resource it makes. A downloaded
    // archive has no descriptor and is never trusted.
    trusted_ = fd >= 0 && fstat(fd, &st) == 0 && bytecode::trustedFile(root_path_.c_str(), st);
    archive_read_free(a);
    if (fd >= 0) close(fd);
    root_ = find("boot.js");
    if (!root_) {
        fprintf(stderr, "Error : could not find file 'boot.js' in archive.\n");
        fflush(stderr);
    }
}

ArchiveSourceLoader::~ArchiveSourceLoader() { free(downloaded_); }

// On success the caller gets a fresh reader at the first entry and must free it, then close *fd
// unless that is -1, as it is for a download. On failure null comes back with nothing left open.
struct archive* ArchiveSourceLoader::openReader(int* fd) {
    *fd = -1;
    // libarchive is loaded on demand, so this has to succeed before any archive_ function is
    // called.
    if (!lazy_archive().open()) return nullptr;
    if (!isUrlPath(root_path_.c_str())) {
        struct stat st;
        const char* why = nullptr;
        *fd = filecheck::openRegular(root_path_.c_str(), O_RDONLY, 0, &why, &st);
        if (*fd < 0) {
            fprintf(stderr, " Error reading [%s] : %s\n", maskUrlCredentials(root_path_).c_str(), why);
            fflush(stderr);
            return nullptr;
        }
    }
    struct archive* a = archive_read_new();
    if (!a) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return nullptr;
    }
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    int rc;
    if (*fd < 0) {
        // An empty or failed download skips the open call; libarchive then has no error text and
        // the message ends in "no data".
        rc = downloaded_len_ > 0 ? archive_read_open_memory(a, downloaded_, downloaded_len_) : ARCHIVE_FATAL;
    } else {
        rc = archive_read_open_fd(a, *fd, 10240);
    }
    if (rc != ARCHIVE_OK) {
        const char* err = archive_error_string(a);
        fprintf(stderr, " Error reading [%s] : %s\n", maskUrlCredentials(root_path_).c_str(),
                err ? err : "no data");
        fflush(stderr);
        archive_read_free(a);
        // Freeing a reader opened with archive_read_open_fd does not close the descriptor.
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return nullptr;
    }
    return a;
}

// Reads the current entry of a. Its header's size is a claim, checked against
// the limit before anything is allocated and against the bytes that are
// really there; false (reported) when the entry is too large or cut short.
bool ArchiveSourceLoader::readEntry(struct archive* a, struct archive_entry* entry, const std::string& name,
                                    std::vector<char>& bytes) {
    const uint64_t limit = scriptSizeLimit();
    const bool sized = archive_entry_size_is_set(entry);
    const int64_t claimed = sized ? archive_entry_size(entry) : -1;
    // Carries its own inner brackets so that one %s prints both names: "entry [boot.js] in
    // [/x/a.zip]".
    std::string where = name + "] in [" + root_path_;
    if (sized && (claimed < 0 || uint64_t(claimed) > limit)) {
        reportError("entry [%s] is larger than %s (scripts/max_script_mib)", where.c_str(), mibText(limit).c_str());
        return false;
    }
    // Grow with the data instead of trusting the claim for the whole block.
    bytes.reserve(size_t(std::min<int64_t>(std::max<int64_t>(claimed, 0), int64_t(kMiB))));
    std::vector<char> chunk(kReadChunk);  // not on the stack: server worker threads load too
    char* buf = chunk.data();
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, chunk.size());
        if (n == 0) break;
        if (n < 0) {
            const char* err = archive_error_string(a);
            reportError("entry [%s]: truncated or damaged archive: %s", where.c_str(), err ? err : "read error");
            return false;
        }
        // Stops as soon as the data outgrows the claim: with a header saying 100 bytes, the 101st
        // is refused. An entry without a stated size is held to the limit alone.
        if (bytes.size() + size_t(n) > limit || (sized && bytes.size() + size_t(n) > uint64_t(claimed))) {
            reportError("entry [%s] is larger than %s", where.c_str(),
                        sized ? "its header says" : mibText(limit).c_str());
            return false;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    // Catches data that ends early without libarchive reporting an error.
    if (sized && bytes.size() != uint64_t(claimed)) {
        reportError("entry [%s]: %s", where.c_str(), "truncated archive");
        return false;
    }
    return true;
}

SourceCode* ArchiveSourceLoader::find(const char* name_in) {
    if (!name_in) return nullptr;
    std::string name = name_in;
    // "./lib.js" and "lib.js" become the same name, so they share one cache entry and match the
    // same archive entry.
    if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    else if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (SourceCode* hit = getFromCache(name.c_str())) return hit;

    int fd = -1;
    struct archive* a = openReader(&fd);
    if (!a) return nullptr;
    SourceCode* found = nullptr;
    struct archive_entry* entry;
    int rc;
    // The reader only moves forward, so each uncached lookup scans from the start, and the first
    // matching entry wins.
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const char* entry_name = archive_entry_pathname(entry);
        // Directories, links and entries stated as empty are passed over, so an empty script is
        // reported as not found.
        if (archive_entry_filetype(entry) != AE_IFREG || !entry_name || name != entry_name ||
            (archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0)) {
            archive_read_data_skip(a);
            continue;
        }
        std::vector<char> bytes;
        if (!readEntry(a, entry, name, bytes)) {
            // Marks a failure that was already reported, so the check after the loop does not log
            // it a second time.
            rc = ARCHIVE_FAILED;
            break;
        }
        found = new SourceCode();
        found->setName(name.c_str());
        found->setResourcePath(root_path_.c_str());
        found->setLoader(this);
        found->setBytecodeTrusted(trusted_);
        if (!found->setContent(bytes.data(), bytes.size())) {
            reportError("loading [%s] from [%s]: out of memory", name.c_str(), root_path_.c_str());
            delete found;
            found = nullptr;
            rc = ARCHIVE_FAILED;
        }
        break;
    }
    // A plain miss ends with ARCHIVE_EOF and stays silent here; these codes mean the scan broke
    // off early.
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_WARN || rc == ARCHIVE_RETRY) {
        const char* err = archive_error_string(a);
        fprintf(stderr, " Error reading [%s] : %s\n", maskUrlCredentials(root_path_).c_str(),
                err ? err : "truncated or damaged archive");
        fflush(stderr);
    }
    archive_read_free(a);
    if (fd >= 0) close(fd);
    if (found) {
        // The same threshold as in cache(). Without it the lookup below would miss a short
        // resource, and the code would delete it and return null.
        if (found->getLength() > 5) {
            cache(found);
            // Two finds may race on the cache; keep the one that is cached.
            SourceCode* cached = getFromCache(name.c_str());
            // Another thread cached this name first. Its object may already be in use, so ours is
            // dropped.
            if (cached != found) {
                delete found;
                found = cached;
            }
        }
    }
    return found;
}

// Names pass through unchanged, since they are looked up inside the archive and have no base
// directory.
void ArchiveSourceLoader::mapPath(const char* name, char* out) { copyLimited(name ? name : "", out); }
