#include "radio/wav_rf64.h"

#include "base/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

static_assert(sizeof(off_t) == 8, "recordings pass 4 GiB: build with _FILE_OFFSET_BITS=64");

namespace {

constexpr uint64_t kWavHeader = 44;
constexpr uint64_t kDs64Chunk = 36;  // "ds64", 28, three 64-bit sizes, table length

bool pwriteAll(int fd, const void* buf, size_t bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, bytes - done, off_t(at + done));
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

void put32(std::vector<unsigned char>& h, uint32_t v) {
    for (int k = 0; k < 4; k++) h.push_back((unsigned char)(v >> (8 * k)));
}
void put64(std::vector<unsigned char>& h, uint64_t v) {
    for (int k = 0; k < 8; k++) h.push_back((unsigned char)(v >> (8 * k)));
}
void tag(std::vector<unsigned char>& h, const char* t) { h.insert(h.end(), t, t + 4); }

// The RF64 header of `length` bytes (at least 80; above that a JUNK chunk
// fills the room) in front of data_bytes of samples.
std::vector<unsigned char> rf64Header(const unsigned char fmt[16], uint64_t length, uint64_t data_bytes,
                                      uint64_t frames) {
    std::vector<unsigned char> h;
    h.reserve(size_t(length));
    tag(h, "RF64");
    put32(h, 0xFFFFFFFFu);
    tag(h, "WAVE");
    tag(h, "ds64");
    put32(h, 28);
    put64(h, length + data_bytes - 8);  // RIFF size
    put64(h, data_bytes);
    put64(h, frames);
    put32(h, 0);  // no table of other chunk sizes
    tag(h, "fmt ");
    put32(h, 16);
    h.insert(h.end(), fmt, fmt + 16);
    if (length > 80) {
        tag(h, "JUNK");
        put32(h, uint32_t(length - 88));
        h.resize(size_t(length - 8), 0);
    }
    tag(h, "data");
    put32(h, 0xFFFFFFFFu);
    return h;
}

// The data moved back by `by` bytes, last piece first, so that nothing is
// overwritten before it has been read.
bool moveData(int fd, uint64_t from, uint64_t bytes, uint64_t by, std::string* why) {
    constexpr size_t kPiece = 4 << 20;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kPiece]);
    if (!buf) return *why = "out of memory", false;
    uint64_t end = from + bytes;
    while (end > from) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, end - from));
        const uint64_t at = end - n;
        if (filecheck::preadAll(fd, buf.get(), n, at) != n || !pwriteAll(fd, buf.get(), n, at + by))
            return *why = std::string("moving the samples failed midway: ") + strerror(errno), false;
        end = at;
    }
    return true;
}

} // namespace

bool makeRf64(int fd, uint64_t data_bytes, uint64_t frames, Rf64Room room, std::string* why) {
    std::string local;
    if (!why) why = &local;
    unsigned char old[kWavHeader];
    struct stat st;
    if (fstat(fd, &st) != 0 || filecheck::preadAll(fd, old, sizeof old, 0) != sizeof old)
        return *why = std::string("cannot read its header: ") + strerror(errno), false;
    if (memcmp(old, "RIFF", 4) != 0 || memcmp(old + 8, "WAVEfmt ", 8) != 0 || old[16] != 16 || old[17] || old[18] ||
        old[19] || memcmp(old + 36, "data", 4) != 0)
        return *why = "its header is not the one written", false;
    if (uint64_t(st.st_size) != kWavHeader + data_bytes) return *why = "its size is not the one written", false;

    const bool insert = room != Rf64Room::MoveOnly;
    const bool move = room != Rf64Room::InsertOnly;
    if (insert) {
        // An inserted block costs no copying; the file system wants whole
        // blocks of its own size.
        const uint64_t block = st.st_blksize >= 128 ? uint64_t(st.st_blksize) : 4096;
        if (fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, off_t(block)) == 0) {
            const auto h = rf64Header(old + 20, block + kWavHeader, data_bytes, frames);
            if (!pwriteAll(fd, h.data(), h.size(), 0) || fdatasync(fd) != 0)
                return *why = std::string("cannot write its header: ") + strerror(errno), false;
            return true;
        }
        if (!move) return *why = std::string("no block can be inserted: ") + strerror(errno), false;
    }
    if (!moveData(fd, kWavHeader, data_bytes, kDs64Chunk, why)) return false;
    const auto h = rf64Header(old + 20, kWavHeader + kDs64Chunk, data_bytes, frames);
    if (!pwriteAll(fd, h.data(), h.size(), 0) || fdatasync(fd) != 0)
        return *why = std::string("cannot write its header: ") + strerror(errno), false;
    return true;
}
