// Chunk extensions taken out of a request stream before the HTTP core reads
// it.
//
// Why: HTTP/1.1 lets a chunk-size line carry extensions (`7;name=value`),
// which a recipient that does not know them ignores; the core refuses every
// one as a malformed chunk, and no call of its interface sees a body's bytes
// before it does. So the bytes it receives on its connections pass through
// this filter (civet_chunk_hook.cpp): the extensions of each chunk-size line are
// removed, everything else is left byte for byte. What is not a legal
// chunked body is left for the core to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ChunkExtFilter {
public:
    // Extension bytes (whitespace before them included) a chunk-size line
    // may hold; a longer line is refused as a malformed one.
    static constexpr size_t kMaxExtension = 4096;

    // Filters the next n bytes of the connection's stream in place; returns
    // how many are kept (the first ones of data). Never more than n.
    size_t filter(char* data, size_t n);
    // Follows the next n bytes as they are, deleting nothing (a core that
    // reads extensions itself): only bodyBytes() is kept up.
    void observe(const char* data, size_t n);
    // Body bytes of the request whose head came last that have passed (a
    // chunked body's data, less the last byte of a chunk whose CRLF has
    // not: the core reads that CRLF as soon as it has the chunk's data);
    // -1 once the stream passes unfollowed.
    int64_t bodyBytes() const;
    // Data bytes of the chunk under way not yet passed (0 outside a
    // chunk's data).
    uint64_t chunkRest() const { return state_ == State::kData ? size_ : 0; }

    // Whitespace after a chunk size is held until what follows shows whether
    // an extension starts. held() is its length; startsExtension(next) tells,
    // from bytes not yet filtered, whether they begin with more whitespace or
    // a ';' (1), or with anything else (0: the held bytes are the core's to
    // see), or do not tell yet (-1). release() then gives back the held
    // bytes (up to room), and the rest of the stream passes as it is.
    size_t held() const { return held_.size(); }
    int startsExtension(const char* next, size_t n) const;
    size_t release(char* out, size_t room);

    // The stream passes unchanged from here to its end: a request that is
    // not chunked as this filter knows (an upgrade, a malformed one).
    bool passing() const { return state_ == State::kPass; }
    // True once after a request head was read whole.
    bool takeHeadSeen();
    // True once after a chunk-size line was refused for its length.
    bool takeTooLong();

private:
    enum class State {
        kHead,         // a request head, line by line
        kSkip,         // a body of Content-Length bytes
        kSizeStart,    // the first byte of a chunk-size line
        kSize,         // its hex digits
        kSpace,        // whitespace after them, held
        kExtStart,     // after ';': whitespace, then a name
        kExtName,
        kExtAfterName, // whitespace after the name: '=', ';' or CR
        kExtValueStart,
        kExtToken,
        kExtQuoted,
        kExtEscape,
        kExtAfterValue,
        kSizeLF,       // the LF of a chunk-size line
        kData,
        kDataCR,
        kDataLF,
        kTrailer,      // trailer lines up to an empty one
        kPass,
    };

    // Kept, deleted, or replaced by a byte the core refuses.
    enum class Fate { kKeep, kDrop, kRefuse };
    Fate step(unsigned char c);
    Fate stepExtension(unsigned char c);
    // Of `avail` bytes in a chunk's data (or in data skipped), those that
    // belong to it: counted, and the state moved on where it ends.
    size_t takeData(size_t avail);
    void endHeadLine();
    void headDone();
    Fate refuse();

    State state_ = State::kHead;
    // The head: the line under way (its first bytes), what the lines said.
    std::string line_;
    size_t line_length_ = 0;
    size_t head_length_ = 0;
    bool first_line_ = true;
    bool chunked_ = false;
    bool other_coding_ = false;
    bool unsure_ = false;
    bool upgrade_ = false;
    bool has_length_ = false;
    uint64_t length_ = 0;
    uint64_t body_bytes_ = 0;
    // The body: a chunk's size, digits and extension bytes of its line.
    uint64_t size_ = 0;
    size_t digits_ = 0;
    size_t ext_bytes_ = 0;
    std::string held_;
    bool trailer_empty_ = true;
    bool head_seen_ = false;
    bool too_long_ = false;
};
