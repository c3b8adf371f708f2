// Files and folders for scripts: whole-file reads and writes, sizes and
// recursive listings. Every path is used as given (callers map it first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StopQuery;

namespace fileops {

// Serialises the file operations of every task and page script. Nothing
// that can wait (a pipe without its peer, a full pipe, a slow device) runs
// under it.
std::mutex& fileMutex();

// Length found by opening the file and seeking to its end; 0 when it cannot
// be opened or measured. A named pipe is opened without waiting for a writer.
int64_t fileSize(const std::string& path);

enum class WriteMode { Truncate, Append, AppendText };
// Writes len bytes; the count written, or -1 when the file cannot be opened
// (errno tells why). AppendText adds one "\n" (counted). A regular file (or a
// new one) is written under fileMutex(), claimed as one whole save
// (base/file_claims.h): a file another writer of the program (or another
// run of it) records is left as it was, -1 with errno EBUSY and the reason
// in *held; another save of it is waited for. A named pipe or a device is written
// without it: the call waits for a reader and for room in the pipe only while
// stop lets it (without a stop query it does not wait at all), and a reader
// that goes away ends the write with the count so far.
int64_t writeFile(const std::string& path, const char* data, size_t len, WriteMode mode,
                  const StopQuery* stop = nullptr, const char** held = nullptr);

// The whole regular file, read under fileMutex(); false for anything else
// (pipes and devices are refused without waiting) or when it cannot be
// opened, measured or read in full.
bool readFile(const std::string& path, std::string& out);

struct Entry {
    bool folder = false;
    std::string name;
    std::string path;      // folders: parent path, "/", name
    std::string subtype;   // files: "FILE", "FIFO" or "LINK"
    int64_t size = 0;      // files
    std::vector<Entry> children;  // folders
};

// Names of files kept by a listing; folders are kept whatever it says.
class NameFilter {
public:
    // Null for a text that is no ECMAScript expression.
    static std::unique_ptr<NameFilter> make(const std::string& pattern);
    ~NameFilter();
    bool keeps(const std::string& name) const;

private:
    struct Impl;
    explicit NameFilter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Entries of path in directory order, folders descended into (links are
// not); an unreadable folder lists nothing. filter may be null.
std::vector<Entry> listFolder(const std::string& path, const NameFilter* filter);

} // namespace fileops
