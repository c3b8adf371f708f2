// First of all: GCC 12 wrongly warns that the std::function inside the
// regex compiler's states may be used uninitialised (its own headers'
// code, nothing of ours), so only those headers are excused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

#include "io/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fileops {

std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

int64_t fileSize(const std::string& path) {
    // O_NONBLOCK: a pipe without a writer must not hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // A folder has no length of its own (seeking to its end gives a hash
    // position on some file systems).
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : int64_t(end);
}

int64_t writeFile(const std::string& path, const char* data, size_t len, WriteMode mode) {
    const char* how = mode == WriteMode::Truncate ? "wb" : mode == WriteMode::Append ? "ab" : "a";
    // Created as data (0644 less the umask), as the other writers do.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::Truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, how);
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int64_t n = int64_t(fwrite(data, 1, len, f));
    if (mode == WriteMode::AppendText && n == int64_t(len) && fputc('\n', f) != EOF) n++;
    fclose(f);
    return n;
}

bool readFile(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = false;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) && fseeko(f, 0, SEEK_END) == 0) {
        off_t n = ftello(f);
        if (n >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
            try {
                out.assign(size_t(n), '\0');
                ok = fread(&out[0], 1, size_t(n), f) == size_t(n);
            } catch (const std::exception&) {  // too long for memory
                ok = false;
            }
        }
    }
    fclose(f);
    return ok;
}

struct NameFilter::Impl {
    std::regex re;
};

NameFilter::NameFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NameFilter::~NameFilter() = default;

std::unique_ptr<NameFilter> NameFilter::make(const std::string& pattern) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->re.assign(pattern, std::regex::ECMAScript);
        return std::unique_ptr<NameFilter>(new NameFilter(std::move(impl)));
    } catch (const std::regex_error&) {
        return nullptr;
    }
}

bool NameFilter::keeps(const std::string& name) const {
    std::smatch m;
    return std::regex_match(name, m, impl_->re) && m.length(0) > 0;
}

namespace {
constexpr size_t kMaxPath = 4096;
}

std::vector<Entry> listFolder(const std::string& path, const NameFilter* filter) {
    std::vector<Entry> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (struct dirent* de = readdir(d)) {
        const std::string name = de->d_name;
        if (de->d_type == DT_DIR) {
            if (name == "." || name == "..") continue;
            Entry e;
            e.folder = true;
            e.name = name;
            e.path = path + "/" + name;
            if (e.path.size() > kMaxPath) e.path.resize(kMaxPath);
            out.push_back(std::move(e));
            continue;
        }
        if (filter && !filter->keeps(name)) continue;
        Entry e;
        e.name = name;
        e.subtype = de->d_type == DT_FIFO ? "FIFO" : de->d_type == DT_LNK ? "LINK" : "FILE";
        // A pipe is never opened: that would wait for a writer.
        if (de->d_type != DT_FIFO) e.size = fileSize(path + "/" + name);
        out.push_back(std::move(e));
    }
    closedir(d);
    for (Entry& e : out)
        if (e.folder) e.children = listFolder(e.path, filter);
    return out;
}

} // namespace fileops
