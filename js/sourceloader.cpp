#include "js/sourceloader.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/vfs.h>
#include <vector>

#include "js/vmsystem.h"

namespace {
constexpr long kProcSuperMagic = 0x9FA0;
constexpr long kSysfsMagic = 0x62656572;
constexpr size_t kMaxMapped = 4094;
constexpr long kUrlTimeoutS = 2;

void copyLimited(const std::string& s, char* out) {
    size_t n = s.size() < kMaxMapped ? s.size() : kMaxMapped;
    memcpy(out, s.data(), n);
    out[n] = '\0';
}
} // namespace

// ---------------------------------------------------------------------------
// SourceCode

SourceCode::~SourceCode() { free(content_); }

void SourceCode::setContent(const char* bytes, uint64_t length) {
    char* p = static_cast<char*>(malloc(length + 1));
    if (!p) return;
    if (length) memcpy(p, bytes, length);
    p[length] = '\0';
    free(content_);
    content_ = p;
    length_ = length;
}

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
    return path && (strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0);
}

bool isArchivePath(const char* path) {
    if (!path) return false;
    std::string upper(path, strnlen(path, 1023));
    for (char& c : upper) c = char(toupper((unsigned char)c));
    static const char* markers[] = {".ZIP", ".TAR", ".RAR", ".GZ", ".BZ", ".ISO", ".AR"};
    for (const char* m : markers)
        if (upper.find(m) != std::string::npos) return true;
    return false;
}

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
    if (!code || code->getLength() <= 5) return;
    std::lock_guard<std::mutex> lock(cache_mutex_);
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

SourceCode* LocalSourceLoader::loadFile(const char* path) {
    if (!path) return nullptr;
    if (isUrlPath(path)) {
        long length = 0;
        char* body = VMSystem::getInstance()->performHTTPRequest(path, nullptr, kUrlTimeoutS, &length);
        if (!body) return nullptr;
        auto* code = new SourceCode();
        code->setName(path);
        code->setResourcePath(path);
        code->setContent(body, uint64_t(length));
        code->setLoader(this);
        free(body);
        // A cached resource belongs to the cache; the caller must not delete it.
        SourceCode* cached = getFromCache(path);
        if (cached) {
            delete code;
            return cached;
        }
        cache(code);
        return code;
    }
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "\33[43m[ERROR]\33[0m opening file [%s]: %s\n", path, strerror(errno));
        fflush(stderr);
        return nullptr;
    }
    std::vector<char> bytes;
    struct statfs fs;
    if (fstatfs(fileno(f), &fs) == 0 && (long(fs.f_type) == kProcSuperMagic || long(fs.f_type) == kSysfsMagic)) {
        bytes.resize(4096);
        size_t n = fread(bytes.data(), 1, bytes.size(), f);
        bytes.resize(n);
    } else {
        if (fseek(f, 0, SEEK_END) != 0) {
            fprintf(stderr, "\33[43m[ERROR]\33[0m opening file: %s\n", strerror(errno));
            fclose(f);
            return nullptr;
        }
        long size = ftell(f);
        rewind(f);
        if (size < 0) {
            fprintf(stderr, "\33[43m[ERROR]\33[0m opening file: %s\n", strerror(errno));
            fclose(f);
            return nullptr;
        }
        bytes.resize(size_t(size));
        if (size > 0 && fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            fprintf(stderr, "%s Error opening file: %s\n", "SourceCode* LocalSourceLoader::loadFile(char*)",
                    strerror(errno));
            fclose(f);
            return nullptr;
        }
    }
    fclose(f);

    char abs[PATH_MAX];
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
    code->setContent(bytes.data(), bytes.size());
    code->setLoader(this);
    return code;
}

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
    char mapped[4096];
    mapPath(name, mapped);
    return loadFile(mapped);
}

// ---------------------------------------------------------------------------
// Archives

ArchiveSourceLoader::ArchiveSourceLoader(const char* path) : SourceLoader(path) {
    if (isUrlPath(path)) {
        long length = 0;
        downloaded_ = VMSystem::getInstance()->performHTTPRequest(path, nullptr, kUrlTimeoutS, &length);
        downloaded_len_ = downloaded_ ? size_t(length) : 0;
    }
    struct archive* a = openReader();
    if (!a) return;
    archive_read_free(a);
    root_ = find("boot.js");
    if (!root_) {
        fprintf(stderr, "Error : could not find file 'boot.js' in archive.\n");
        fflush(stderr);
    }
}

ArchiveSourceLoader::~ArchiveSourceLoader() { free(downloaded_); }

struct archive* ArchiveSourceLoader::openReader() {
    struct archive* a = archive_read_new();
    if (!a) return nullptr;
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    int rc;
    if (isUrlPath(root_path_.c_str())) {
        rc = downloaded_len_ > 0 ? archive_read_open_memory(a, downloaded_, downloaded_len_) : ARCHIVE_FATAL;
    } else {
        rc = archive_read_open_filename(a, root_path_.c_str(), 10240);
    }
    if (rc != ARCHIVE_OK) {
        const char* err = archive_error_string(a);
        fprintf(stderr, " Error reading [%s] : %s\n", root_path_.c_str(), err ? err : "no data");
        fflush(stderr);
        archive_read_free(a);
        return nullptr;
    }
    return a;
}

SourceCode* ArchiveSourceLoader::find(const char* name_in) {
    if (!name_in) return nullptr;
    std::string name = name_in;
    if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    else if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (SourceCode* hit = getFromCache(name.c_str())) return hit;

    struct archive* a = openReader();
    if (!a) return nullptr;
    SourceCode* found = nullptr;
    struct archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* entry_name = archive_entry_pathname(entry);
        int64_t size = archive_entry_size(entry);
        if (archive_entry_filetype(entry) != AE_IFREG || !entry_name || name != entry_name || size <= 0) {
            archive_read_data_skip(a);
            continue;
        }
        std::vector<char> bytes;
        bytes.reserve(size_t(size));
        char buf[16384];
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n <= 0) break;
            size_t keep = std::min<size_t>(size_t(n), size_t(size) - bytes.size());
            bytes.insert(bytes.end(), buf, buf + keep);
        }
        found = new SourceCode();
        found->setName(name.c_str());
        found->setResourcePath(root_path_.c_str());
        found->setContent(bytes.data(), bytes.size());
        found->setLoader(this);
        break;
    }
    archive_read_free(a);
    if (found) {
        if (found->getLength() > 5) {
            cache(found);
            // Two finds may race on the cache; keep the one that is cached.
            SourceCode* cached = getFromCache(name.c_str());
            if (cached != found) {
                delete found;
                found = cached;
            }
        }
    }
    return found;
}

void ArchiveSourceLoader::mapPath(const char* name, char* out) { copyLimited(name ? name : "", out); }
