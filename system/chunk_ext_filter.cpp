#include "system/chunk_ext_filter.h"

#include <strings.h>

#include <cstring>

namespace {

// The first bytes of a head line that are kept: enough for the fields that
// decide how a body is framed; a longer such line is not judged.
constexpr size_t kLineKept = 256;
// A head longer than this is no head the core takes.
constexpr size_t kMaxHead = 64 * 1024;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t'; }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(unsigned char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isTchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text of a quoted string between its quotes, escapes apart.
bool isQdtext(unsigned char c) {
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

// What may follow a backslash in a quoted string.
bool isEscaped(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace((unsigned char)s[b])) b++;
    while (e > b && isSpace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

}  // namespace

bool ChunkExtFilter::takeHeadSeen() {
    const bool seen = head_seen_;
    head_seen_ = false;
    return seen;
}

bool ChunkExtFilter::takeTooLong() {
    const bool too_long = too_long_;
    too_long_ = false;
    return too_long;
}

int ChunkExtFilter::startsExtension(const char* next, size_t n) const {
    for (size_t i = 0; i < n; i++) {
        const auto c = (unsigned char)next[i];
        if (isSpace(c)) continue;
        return c == ';' ? 1 : 0;
    }
    return -1;
}

size_t ChunkExtFilter::release(char* out, size_t room) {
    const size_t n = room < held_.size() ? room : held_.size();
    memcpy(out, held_.data(), n);
    held_.erase(0, n);
    if (held_.empty()) state_ = State::kPass;
    return n;
}

// A head line has ended (its LF taken): what it says of the body.
void ChunkExtFilter::endHeadLine() {
    const bool whole = line_length_ <= kLineKept;
    std::string line = line_;
    if (whole && !line.empty() && line.back() == '\r') line.pop_back();
    const bool empty = whole && line.empty();
    line_.clear();
    line_length_ = 0;
    if (first_line_) {
        // A request line; an empty one first is not a head this filter reads.
        first_line_ = false;
        if (empty) unsure_ = true;
        return;
    }
    if (empty) {
        headDone();
        return;
    }
    if (isSpace((unsigned char)line[0])) {
        // A field folded over lines.
        unsure_ = true;
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        if (!whole) unsure_ = true;
        return;
    }
    const std::string name = line.substr(0, colon);
    const bool framing = strcasecmp(name.c_str(), "transfer-encoding") == 0 ||
                         strcasecmp(name.c_str(), "content-length") == 0 || strcasecmp(name.c_str(), "upgrade") == 0;
    if (!framing) return;
    if (!whole) {
        unsure_ = true;
        return;
    }
    const std::string value = trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "upgrade") == 0) {
        upgrade_ = true;
    } else if (strcasecmp(name.c_str(), "transfer-encoding") == 0) {
        if (!chunked_ && strcasecmp(value.c_str(), "chunked") == 0) chunked_ = true;
        else other_coding_ = true;
    } else {
        if (has_length_ || value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            unsure_ = true;
            return;
        }
        has_length_ = true;
        length_ = strtoull(value.c_str(), nullptr, 10);
    }
}

// The head has ended: the body is filtered when chunked alone, skipped by
// its length, else the stream passes as it is.
void ChunkExtFilter::headDone() {
    head_seen_ = true;
    body_bytes_ = 0;
    if (unsure_ || upgrade_ || other_coding_ || (chunked_ && has_length_)) {
        state_ = State::kPass;
    } else if (chunked_) {
        state_ = State::kSizeStart;
        size_ = 0;
    } else if (has_length_ && length_ > 0) {
        state_ = State::kSkip;
        size_ = length_;
    } else {
        state_ = State::kHead;
    }
    head_length_ = 0;
    first_line_ = true;
    chunked_ = other_coding_ = unsure_ = upgrade_ = has_length_ = false;
    length_ = 0;
}

ChunkExtFilter::Fate ChunkExtFilter::refuse() {
    state_ = State::kPass;
    return Fate::kRefuse;
}

// A byte of an extension (after its ';'): deleted while the extension is
// as HTTP writes it; the CR that ends the line is kept.
ChunkExtFilter::Fate ChunkExtFilter::stepExtension(unsigned char c) {
    if (c == '\r' && (state_ == State::kExtName || state_ == State::kExtAfterName || state_ == State::kExtToken ||
                      state_ == State::kExtAfterValue)) {
        state_ = State::kSizeLF;
        return Fate::kKeep;
    }
    if (++ext_bytes_ > kMaxExtension) {
        too_long_ = true;
        return refuse();
    }
    switch (state_) {
    case State::kExtStart:
        if (isSpace(c)) return Fate::kDrop;
        if (isTchar(c)) state_ = State::kExtName;
        else return refuse();
        return Fate::kDrop;
    case State::kExtName:
    case State::kExtAfterName:
        if (isTchar(c) && state_ == State::kExtName) return Fate::kDrop;
        if (isSpace(c)) state_ = State::kExtAfterName;
        else if (c == '=') state_ = State::kExtValueStart;
        else if (c == ';') state_ = State::kExtStart;
        else return refuse();
        return Fate::kDrop;
    case State::kExtValueStart:
        if (isSpace(c)) return Fate::kDrop;
        if (c == '"') state_ = State::kExtQuoted;
        else if (isTchar(c)) state_ = State::kExtToken;
        else return refuse();
        return Fate::kDrop;
    case State::kExtToken:
        if (isTchar(c)) return Fate::kDrop;
        if (isSpace(c)) state_ = State::kExtAfterValue;
        else if (c == ';') state_ = State::kExtStart;
        else return refuse();
        return Fate::kDrop;
    case State::kExtQuoted:
        if (c == '"') state_ = State::kExtAfterValue;
        else if (c == '\\') state_ = State::kExtEscape;
        else if (!isQdtext(c)) return refuse();
        return Fate::kDrop;
    case State::kExtEscape:
        if (!isEscaped(c)) return refuse();
        state_ = State::kExtQuoted;
        return Fate::kDrop;
    case State::kExtAfterValue:
        if (isSpace(c)) return Fate::kDrop;
        if (c == ';') state_ = State::kExtStart;
        else return refuse();
        return Fate::kDrop;
    default: return refuse();
    }
}

ChunkExtFilter::Fate ChunkExtFilter::step(unsigned char c) {
    switch (state_) {
    case State::kHead:
        if (++head_length_ > kMaxHead) {
            // Seen, though not judged.
            head_seen_ = true;
            state_ = State::kPass;
            return Fate::kKeep;
        }
        if (c == '\n') endHeadLine();
        else if (line_length_++ < kLineKept) line_.push_back(char(c));
        return Fate::kKeep;
    case State::kSizeStart:
        // A line that is no size is the core's to refuse.
        if (!isHex(c)) {
            state_ = State::kPass;
            return Fate::kKeep;
        }
        size_ = uint64_t(hexValue(c));
        digits_ = 1;
        ext_bytes_ = 0;
        state_ = State::kSize;
        return Fate::kKeep;
    case State::kSize:
        if (isHex(c)) {
            if (size_ > (UINT64_MAX >> 4)) {
                state_ = State::kPass;
                return Fate::kKeep;
            }
            size_ = (size_ << 4) | uint64_t(hexValue(c));
            digits_++;
            return Fate::kKeep;
        }
        if (c == '\r') {
            state_ = State::kSizeLF;
            return Fate::kKeep;
        }
        if (c == ';' || isSpace(c)) {
            ext_bytes_ = 1;
            if (c == ';') {
                state_ = State::kExtStart;
            } else {
                held_.assign(1, char(c));
                state_ = State::kSpace;
            }
            return Fate::kDrop;
        }
        state_ = State::kPass;
        return Fate::kKeep;
    case State::kSpace:
        // Only whitespace and ';' come here (see filter()).
        if (++ext_bytes_ > kMaxExtension) {
            too_long_ = true;
            held_.clear();
            return refuse();
        }
        if (c == ';') {
            held_.clear();
            state_ = State::kExtStart;
        } else {
            held_.push_back(char(c));
        }
        return Fate::kDrop;
    case State::kSizeLF:
        if (c != '\n') {
            state_ = State::kPass;
            return Fate::kKeep;
        }
        if (size_ == 0) {
            state_ = State::kTrailer;
            trailer_empty_ = true;
        } else {
            state_ = State::kData;
        }
        return Fate::kKeep;
    case State::kDataCR:
        state_ = c == '\r' ? State::kDataLF : State::kPass;
        return Fate::kKeep;
    case State::kDataLF:
        state_ = c == '\n' ? State::kSizeStart : State::kPass;
        return Fate::kKeep;
    case State::kTrailer:
        if (c == '\n') {
            // An empty line ends the body; the next request's head follows.
            if (trailer_empty_) state_ = State::kHead;
            trailer_empty_ = true;
        } else if (c != '\r') {
            trailer_empty_ = false;
        }
        return Fate::kKeep;
    case State::kData:
    case State::kSkip:
    case State::kPass: return Fate::kKeep;
    default: return stepExtension(c);
    }
}

size_t ChunkExtFilter::takeData(size_t avail) {
    const size_t take = size_ < uint64_t(avail) ? size_t(size_) : avail;
    size_ -= take;
    body_bytes_ += take;
    if (size_ == 0) state_ = state_ == State::kData ? State::kDataCR : State::kHead;
    return take;
}

size_t ChunkExtFilter::filter(char* data, size_t n) {
    size_t o = 0, i = 0;
    while (i < n) {
        if (state_ == State::kPass) {
            if (o != i) memmove(data + o, data + i, n - i);
            o += n - i;
            break;
        }
        if (state_ == State::kData || state_ == State::kSkip) {
            const size_t take = takeData(n - i);
            if (o != i) memmove(data + o, data + i, take);
            o += take;
            i += take;
            continue;
        }
        const auto c = (unsigned char)data[i++];
        if (state_ == State::kSpace && c != ';' && !isSpace(c)) {
            // Whitespace after a size that no extension follows: the line
            // goes to the core as it came, held bytes and all.
            state_ = State::kPass;
            if (held_.size() <= i - 1 - o) {
                memcpy(data + o, held_.data(), held_.size());
                o += held_.size();
                data[o++] = char(c);
            } else {
                // Held over from an earlier call with no room: the first of
                // them, which the core refuses as it would the line.
                data[o++] = held_[0];
            }
            held_.clear();
            continue;
        }
        switch (step(c)) {
        case Fate::kKeep: data[o++] = char(c); break;
        case Fate::kRefuse: data[o++] = ';'; break;
        case Fate::kDrop: break;
        }
    }
    return o;
}

void ChunkExtFilter::observe(const char* data, size_t n) {
    size_t i = 0;
    while (i < n && state_ != State::kPass) {
        if (state_ == State::kData || state_ == State::kSkip) {
            i += takeData(n - i);
            continue;
        }
        const auto c = (unsigned char)data[i++];
        if (state_ == State::kSpace && c != ';' && !isSpace(c)) {
            // Whitespace that no extension follows: the core's to judge.
            state_ = State::kPass;
            break;
        }
        step(c);
    }
    held_.clear();
    too_long_ = false;
}

int64_t ChunkExtFilter::bodyBytes() const {
    if (state_ == State::kPass) return -1;
    if (state_ == State::kDataCR || state_ == State::kDataLF) return int64_t(body_bytes_) - 1;
    return int64_t(body_bytes_);
}
