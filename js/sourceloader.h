// Where a task's scripts come from: plain files, http(s) URLs and archives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SourceLoader;
struct archive;
struct archive_entry;

// One loaded script or resource. The content is kept whole with its length
// (bytecode holds zero bytes) and is always followed by one zero byte.
class SourceCode {
public:
    SourceCode() = default;
    ~SourceCode();
    SourceCode(const SourceCode&) = delete;
    SourceCode& operator=(const SourceCode&) = delete;

    void setName(const char* name) { name_ = name ? name : ""; }
    void setResourcePath(const char* path) { resource_path_ = path ? path : ""; }
    bool setContent(const char* bytes, uint64_t length);  // false: out of memory, unchanged
    void setLength(uint64_t n);  // n+1 zero bytes; the caller fills the first n
    void setEncrypted(bool on) { encrypted_ = on; }
    // Whether a precompiled script in this resource may run: it came from a
    // file in the trusted folder or one the process wrote (js/bytecode.h).
    void setBytecodeTrusted(bool on) { bytecode_trusted_ = on; }
    void setLoader(SourceLoader* loader) { loader_ = loader; }

    const char* getName() const { return name_.c_str(); }
    const char* getResourcePath() const { return resource_path_.c_str(); }
    char* getContent() const { return content_; }
    uint64_t getLength() const { return length_; }
    bool isEncrypted() const { return encrypted_; }
    bool isBytecodeTrusted() const { return bytecode_trusted_; }
    SourceLoader* getLoader() const { return loader_; }

private:
    std::string name_;
    std::string resource_path_;
    char* content_ = nullptr;
    uint64_t length_ = 0;
    bool encrypted_ = false;
    bool bytecode_trusted_ = false;
    SourceLoader* loader_ = nullptr;
};

class SourceLoader {
public:
    // A loader for a file, URL or archive path; null when none fits.
    static SourceLoader* loaderFactory(const char* path);

    virtual ~SourceLoader();
    virtual SourceCode* getRootResource() { return root_; }
    // A resource next to the root script (or in the same archive). Cached
    // resources stay the loader's; others belong to the caller.
    virtual SourceCode* loadRelatedResource(const char* name) = 0;
    virtual bool hasBoot() { return root_ != nullptr; }
    virtual bool canStoreFiles() { return false; }
    // Writes into out (at least 4096 bytes) where a file named by a script is found.
    virtual void mapPath(const char* name, char* out) = 0;
    virtual void cache(SourceCode* code);
    virtual bool isCached(const char* name);
    virtual void removeFromCache(const char*) {}
    virtual SourceCode* getFromCache(const char* name);
    // Deletes a resource from loadRelatedResource unless the loader keeps it.
    void releaseResource(SourceCode* code);

    const char* getRootPath() const { return root_path_.c_str(); }

protected:
    explicit SourceLoader(const char* path) : root_path_(path ? path : "") {}

    std::string root_path_;
    SourceCode* root_ = nullptr;
    std::mutex cache_mutex_;
    std::map<std::string, SourceCode*> cache_;
};

// True when path names a URL to fetch rather than a local file.
bool isUrlPath(const char* path);
// True when the path's file name ends in an archive suffix (.zip, .tar.gz, ...).
bool isArchivePath(const char* path);

// The largest script or archive entry a loader accepts, in bytes: key
// "max_script_mib" of section "scripts" in the configuration file beside the
// program (default 64 MiB), read once.
uint64_t scriptSizeLimit();
// The same from a given configuration file; a bad value is warned about and
// gives the default.
uint64_t loadScriptSizeLimit(const std::string& conf_path);

class LocalSourceLoader : public SourceLoader {
public:
    explicit LocalSourceLoader(const char* path);
    SourceCode* loadRelatedResource(const char* name) override;
    void mapPath(const char* name, char* out) override;
    void setBasePath(const char* path);

    SourceCode* loadFile(const char* path);

private:
    std::string base_dir_;
    bool has_base_ = false;
};

class ArchiveSourceLoader : public SourceLoader {
public:
    explicit ArchiveSourceLoader(const char* path);
    ~ArchiveSourceLoader() override;
    SourceCode* loadRelatedResource(const char* name) override { return find(name); }
    void mapPath(const char* name, char* out) override;
    SourceCode* find(const char* name);

private:
    struct archive* openReader(int* fd);
    bool readEntry(struct archive* a, struct archive_entry* entry, const std::string& name,
                   std::vector<char>& bytes);

    char* downloaded_ = nullptr;
    size_t downloaded_len_ = 0;
    bool trusted_ = false;  // a local archive in the trusted folder
};
