#include "io/zmtp_cost.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// What libzmq's greeting says: 0xFF, then 8 bytes, then a byte whose bit 0
// is set, then the major version; 12 bytes in all for ZMTP 1.0 and 2.0, 64
// for ZMTP 3 (a frame of ZMTP 1.0 may start with 0xFF as well).
constexpr unsigned char kSignature = 0xFF;
constexpr uint32_t kSignatureBytes = 10;
constexpr uint32_t kOldGreetingBytes = 12;
constexpr uint32_t kGreetingBytes = 64;
// ZMTP 1.0: a length of 0xFF says that 8 bytes of length follow.
constexpr unsigned char kLongLength = 0xFF;
// ZMTP 2.0 and 3: a frame's flags (0x01: more parts follow; 0x02: an 8-byte
// size follows, else a 1-byte one; 0x04: a command).
constexpr unsigned char kMoreFrame = 0x01;
constexpr unsigned char kLongFrame = 0x02;
constexpr unsigned char kCommandFrame = 0x04;
// What libzmq holds for each part received beside its bytes: the message
// itself, and for a body longer than fits in it, the allocation's header.
constexpr uint64_t kPartCost = 64;
constexpr uint64_t kInlineBody = ZmqFrameCount::kInlineBodyBytes;
constexpr uint64_t kAllocationCost = 64;
// A read buffer that parts are kept in carries a reference count and room
// for the shared part of one message (40 bytes) per kInlineBody bytes.
constexpr uint64_t kBufferCountCost = 8;
constexpr uint64_t kBufferPartCost = 40;
// What a publisher's table of subscriptions holds for a topic: some 34 bytes
// a node, one node per byte it does not share (measured: 26-34 bytes per
// topic byte), and where it parts from the others a table of branches of up
// to 256 pointers (measured: 2,203 bytes per topic that forces one).
constexpr uint64_t kTopicNodeCost = 40;
constexpr uint64_t kTopicBranchCost = 2304;

}  // namespace

// ---------------------------------------------------------------------------
// ZmtpFrames

void ZmtpFrames::frameStarts() { state_ = version_ == 1 ? State::kLength : State::kFlags; }

ZmtpFrames::Step ZmtpFrames::oldLength(uint64_t length) {
    // The length counts the flags byte: libzmq drops a stream whose length
    // leaves it no room.
    if (length == 0) {
        state_ = State::kBroken;
        return Step::kBroken;
    }
    size_ = length - 1;
    return sized();
}

ZmtpFrames::Step ZmtpFrames::sized() {
    identity_ = false;
    left_ = size_;
    state_ = version_ == 1 ? State::kOldFlags : State::kBody;
    // Only ZMTP 3 hands some commands on, by their name.
    naming_ = kind_ == Kind::kCommand && version_ == 3;
    named_ = 0;
    subscription_ = false;
    name_due_ = naming_ && size_ == 0;
    if (name_due_) naming_ = false;
    return Step::kSized;
}

bool ZmtpFrames::subscription(const unsigned char* body, uint64_t size) {
    if (size == 0) return false;
    const unsigned length = body[0];
    return (length == 9 && size > 9 && memcmp(body + 1, "SUBSCRIBE", 9) == 0) ||
           (length == 6 && size > 6 && memcmp(body + 1, "CANCEL", 6) == 0);
}

ZmtpFrames::Step ZmtpFrames::whole(const unsigned char* body, uint64_t size, size_t* at, size_t frame) {
    identity_ = false;
    size_ = size;
    body_ = size;
    left_ = 0;
    subscription_ = kind_ == Kind::kCommand && version_ == 3 && subscription(body, size);
    cancel_ = subscription_ && body[0] == 6;
    if (subscription_) name_[0] = body[0];
    *at += frame;
    return Step::kWhole;
}

ZmtpFrames::Step ZmtpFrames::next(const unsigned char* data, size_t bytes, size_t* at) {
    for (;;) {
        // A frame's head comes byte by byte; a whole short frame at once.
        const bool head = *at < bytes;
        const unsigned char b = head ? data[*at] : 0;
        switch (state_) {
            case State::kFlags:
                if (!head) return Step::kRead;
                kind_ = identity_ ? Kind::kIdentity : (b & kCommandFrame) ? Kind::kCommand : Kind::kPart;
                more_ = (b & kMoreFrame) != 0;
                if (!(b & kLongFrame) && bytes - *at >= 2 && data[*at + 1] <= bytes - *at - 2)
                    return whole(data + *at + 2, data[*at + 1], at, 2u + data[*at + 1]);
                (*at)++;
                need_ = (b & kLongFrame) ? 8 : 1;
                size_ = 0;
                state_ = State::kSize;
                break;
            case State::kSize:
                if (!head) return Step::kRead;
                (*at)++;
                size_ = (size_ << 8) | b;
                if (--need_ == 0) return sized();
                break;
            case State::kLength:
                if (!head) return Step::kRead;
                kind_ = identity_ ? Kind::kIdentity : Kind::kPart;
                if (b != kLongLength && b != 0 && b < bytes - *at) {
                    more_ = (data[*at + 1] & kMoreFrame) != 0;
                    return whole(data + *at + 2, b - 1u, at, 1u + b);
                }
                (*at)++;
                if (b != kLongLength) return oldLength(b);
                need_ = 8;
                size_ = 0;
                state_ = State::kLongLength;
                break;
            case State::kLongLength:
                if (!head) return Step::kRead;
                (*at)++;
                size_ = (size_ << 8) | b;
                if (--need_ == 0) return oldLength(size_);
                break;
            case State::kOldFlags:
                if (!head) return Step::kRead;
                (*at)++;
                more_ = (b & kMoreFrame) != 0;
                state_ = State::kBody;
                break;
            case State::kBody: {
                if (name_due_) {
                    name_due_ = false;
                    return Step::kNamed;
                }
                if (left_ == 0) {
                    frameStarts();
                    return Step::kEnded;
                }
                if (!head) return Step::kRead;
                uint64_t take = std::min<uint64_t>(left_, bytes - *at);
                if (naming_) {
                    // The name's length byte, then only as much of the name
                    // as tells SUBSCRIBE (9) or CANCEL (6) from the rest.
                    take = std::min<uint64_t>(take, (named_ == 0 ? 1u : 1u + name_[0]) - named_);
                    memcpy(name_ + named_, data + *at, size_t(take));
                    named_ += uint32_t(take);
                    const unsigned length = name_[0];
                    // Done at a name that cannot be one of those, at its
                    // end, or at the end of a body shorter than its name.
                    naming_ = (length == 9 || length == 6) && named_ < 1 + length && take < left_;
                    subscription_ = !naming_ && subscription(name_, named_);
                    cancel_ = subscription_ && name_[0] == 6;
                    name_due_ = !naming_;
                }
                *at += size_t(take);
                left_ -= take;
                body_ = take;
                return Step::kBody;
            }
            case State::kGreeting:
                if (!head) return Step::kRead;
                if (seen_ == 0 && b != kSignature) {
                    // ZMTP 1.0 from its first byte on, which starts the identity.
                    version_ = 1;
                    identity_ = true;
                    frameStarts();
                    break;
                }
                if (seen_ < kSignatureBytes) head_[seen_] = b;
                seen_++;
                (*at)++;
                if (seen_ == kSignatureBytes && !(b & kMoreFrame)) {
                    // A long ZMTP 1.0 frame that ends its message, the
                    // identity: 0xFF, 8 bytes of length, its flags.
                    version_ = 1;
                    identity_ = true;
                    kind_ = Kind::kIdentity;
                    more_ = false;
                    uint64_t length = 0;
                    for (uint32_t k = 1; k < kSignatureBytes - 1; k++) length = (length << 8) | head_[k];
                    const Step step = oldLength(length);
                    if (state_ == State::kOldFlags) state_ = State::kBody;  // its flags came
                    return step;
                }
                if (seen_ == kSignatureBytes + 1) {
                    version_ = b == 0 ? 1 : b == 1 ? 2 : 3;
                    greeting_ = version_ < 3 ? kOldGreetingBytes : kGreetingBytes;
                } else if (greeting_ != 0 && seen_ == greeting_) {
                    identity_ = version_ < 3;
                    frameStarts();
                }
                break;
            case State::kBroken:
                *at = bytes;
                return Step::kBroken;
        }
    }
}

// ---------------------------------------------------------------------------
// ZmqFrameCount

// With NULL security, the only kind our sockets speak, a peer's commands are
// READY, ERROR, PING and PONG: a socket type, an identity and a reason of at
// most 255 bytes each, a ping's context of at most 16. READY may carry
// properties of the peer's application as well (libzmq's ZMQ_METADATA),
// a few short names and values in any use seen: well under 1 KiB in all.
// 64 KiB leaves room for any of them and is small beside a part. SUBSCRIBE
// and CANCEL carry a topic of any length, and are counted as parts.
const uint64_t ZmqFrameCount::kMaxCommandBytes = 64 << 10;
// ZMTP 1.0 and 2.0 give an identity at most 255 bytes.
const uint64_t ZmqFrameCount::kMaxIdentityBytes = 255;
// Subscribers filter by short names: a topic is a prefix of the messages
// wanted, rarely more than a few dozen bytes.
const uint64_t ZmqFrameCount::kMaxTopicBytes = 1024;

uint64_t ZmqFrameCount::topicCost(uint64_t size) { return kTopicNodeCost * size + kTopicBranchCost; }

namespace {

// Keyed for the process, so that a peer cannot choose topics that count as
// one.
uint64_t topicSeed() {
    static const uint64_t seed = [] {
        std::random_device entropy;
        return (uint64_t(entropy()) << 32 | entropy()) | 1;
    }();
    return seed;
}

}  // namespace

bool ZmqFrameCount::topicNamed() {
    const uint64_t size = frames_.size() - frames_.nameBytes();
    current_ = ZmqTopic{frames_.cancel(), size, topicSeed()};
    topic_ = Topic::kTopic;
    if (size <= kMaxTopicBytes) return true;
    topic_refused_ = true;
    return false;
}

bool ZmqFrameCount::topicBytes(const unsigned char* data, size_t bytes) {
    if (topic_ == Topic::kFirstByte) {
        if (bytes == 0) return true;
        // libzmq takes a part starting with 1 for a subscription, with 0 for
        // a cancel, any other for a message a publisher drops.
        if (data[0] > 1) {
            topic_ = Topic::kNone;
            return true;
        }
        current_ = ZmqTopic{data[0] == 0, frames_.size() - 1, topicSeed()};
        topic_ = Topic::kTopic;
        data++;
        bytes--;
    }
    uint64_t h = current_.hash;
    for (size_t i = 0; i < bytes; i++) h = (h ^ data[i]) * 0x100000001b3ull;
    current_.hash = h;
    return true;
}

uint64_t ZmqFrameCount::partCost(uint64_t size) {
    return kPartCost + size + (size > kInlineBody ? kAllocationCost : 0);
}

uint64_t ZmqFrameCount::bufferCost(uint64_t size) {
    return size + kBufferCountCost + (size + kInlineBody - 1) / kInlineBody * kBufferPartCost + kAllocationCost;
}

bool ZmqFrameCount::sized(bool whole, size_t buffer) {
    const uint64_t size = frames_.size();
    if (max_part_ != 0 && !publisher_ && size > max_part_ && frames_.kind() == ZmtpFrames::Kind::kPart) return false;
    switch (frames_.kind()) {
        case ZmtpFrames::Kind::kIdentity:
            if (size > kMaxIdentityBytes) return false;
            break;
        case ZmtpFrames::Kind::kCommand:
            // Of ZMTP 3, judged by its name: it may be a subscription.
            if (version() < 3 && size > kMaxCommandBytes) return false;
            break;
        case ZmtpFrames::Kind::kPart:
            break;
    }
    part_ = frames_.kind() == ZmtpFrames::Kind::kPart;
    topic_ = Topic::kNone;
    if (publisher_ && part_) {
        // A subscription's mark and its topic, or a message that a
        // publisher drops and no subscriber sends.
        if (size > kMaxTopicBytes + 1) {
            current_ = ZmqTopic{false, size - 1, 0};
            topic_refused_ = true;
            return false;
        }
        topic_ = Topic::kFirstByte;
    }
    // libzmq keeps in its read buffer (ZMTP 2.0 and 3) a frame not below
    // kInlineBody bytes whose body has come whole in this read: its bytes
    // are the buffer's. Any other frame's body counts as it comes.
    kept_ = buffer != 0 && version() >= 2 && size >= kInlineBody && whole;
    frame_ = kept_ ? kPartCost : partCost(size) - size;
    return true;
}

void ZmqFrameCount::ended(std::deque<uint64_t>* done) {
    if (topic_ == Topic::kTopic) {
        // It costs what the table holds, counted by whoever keeps the
        // topics; the message that carried it is gone once it is read.
        topics_.push_back(current_);
        frame_ = 0;
        kept_ = false;
    }
    topic_ = Topic::kNone;
    if (part_) {
        parts_++;
        message_ += frame_;
        if (kept_) keeper_ = Keeper::kCurrent;
        if (!frames_.more()) {
            messages_++;
            done->push_back(message_);
            if (keeper_ == Keeper::kCurrent) {
                keeper_ = Keeper::kDone;
                kept_at_ = done->size() - 1;
            }
            message_ = 0;
        }
    } else if (frames_.kind() == ZmtpFrames::Kind::kCommand) {
        commands_++;
    }
    frame_ = 0;
}

bool ZmqFrameCount::feed(const unsigned char* data, size_t bytes, std::deque<uint64_t>* done, size_t buffer) {
    if (refused_) return false;
    keeper_ = Keeper::kNone;
    topics_.clear();
    size_t at = 0;
    for (bool reading = true; reading;) {
        switch (frames_.next(data, bytes, &at)) {
            case ZmtpFrames::Step::kRead:
            case ZmtpFrames::Step::kBroken:
                reading = false;
                break;
            case ZmtpFrames::Step::kSized:
                refused_ = !sized(frames_.size() <= bytes - at, buffer);
                break;
            case ZmtpFrames::Step::kBody:
                if (!kept_) frame_ += frames_.body();
                if (topic_ != Topic::kNone) topicBytes(data + at - frames_.body(), size_t(frames_.body()));
                break;
            case ZmtpFrames::Step::kNamed:
                if (frames_.subscription()) {
                    part_ = true;
                    if (publisher_) refused_ = !topicNamed();
                } else {
                    refused_ = frames_.size() > kMaxCommandBytes;
                }
                break;
            case ZmtpFrames::Step::kEnded:
                ended(done);
                break;
            case ZmtpFrames::Step::kWhole:
                // A short frame: none is refused.
                sized(true, buffer);
                part_ = part_ || frames_.subscription();
                if (publisher_) {
                    const unsigned char* body = data + at - frames_.size();
                    if (frames_.subscription()) {
                        topicNamed();
                        topicBytes(body + frames_.nameBytes(), size_t(frames_.size() - frames_.nameBytes()));
                    } else if (topic_ == Topic::kFirstByte) {
                        topicBytes(body, size_t(frames_.size()));
                    }
                }
                if (!kept_) frame_ += frames_.size();
                ended(done);
                break;
        }
        if (refused_) return false;
    }
    if (keeper_ != Keeper::kNone) {
        // The buffer stays as long as the last frame kept in it.
        const uint64_t c = bufferCost(buffer);
        if (keeper_ == Keeper::kCurrent)
            message_ += c;
        else
            (*done)[kept_at_] += c;
    }
    return true;
}

