// NMEA-0183 sentence parser: assembles lines from a byte stream and hands
// each well-formed sentence to the handler registered for its name.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nmea {

template <class Sig>
class EventHandler;

template <class... Args>
class EventHandler<void(Args...)> {
public:
    using Func = std::function<void(Args...)>;
    explicit EventHandler(Func f) : handler(std::move(f)), id(++LastID) {}
    virtual ~EventHandler() = default;
    void operator()(Args... args) const { handler(args...); }  // empty: std::bad_function_call
    Func handler;
    uint64_t id;
    static inline uint64_t LastID = 0;
};

template <class Sig>
class Event;

template <class... Args>
class Event<void(Args...)> {
public:
    using Handler = EventHandler<void(Args...)>;
    virtual ~Event() = default;
    Event& operator+=(typename Handler::Func f) {
        handlers_.emplace_back(std::move(f));
        return *this;
    }
    void call(Args... args) {
        if (!enabled) return;
        for (auto& h : handlers_) h(args...);
    }
    void operator()(Args... args) { call(args...); }
    bool enabled = true;

private:
    std::vector<Handler> handlers_;
};

class NMEASentence {
public:
    virtual ~NMEASentence() = default;
    bool valid() const { return isvalid; }
    bool checksumOK() const { return checksumIsCalculated && parsedChecksum == calculatedChecksum; }

    bool isvalid = false;
    std::string text;
    std::string name;
    std::vector<std::string> parameters;
    std::string checksum;
    bool checksumIsCalculated = false;
    uint8_t calculatedChecksum = 0;
    uint8_t parsedChecksum = 0;
};

class NMEAParseError : public std::exception {
public:
    explicit NMEAParseError(std::string msg) : message(std::move(msg)) {}
    NMEAParseError(std::string msg, const NMEASentence& s) : message(std::move(msg)), nmea(s) {}
    NMEAParseError(const NMEAParseError&) = default;
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    NMEASentence nmea;
};

class NumberConversionError : public std::exception {
public:
    explicit NumberConversionError(std::string msg) : message(std::move(msg)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

double parseDouble(const std::string& text);
int64_t parseInt(const std::string& text, int radix = 10);

class NMEAParser {
public:
    using Handler = std::function<void(NMEASentence)>;

    NMEAParser();
    virtual ~NMEAParser() = default;

    void readByte(uint8_t b);
    // Feeds the bytes in order. A bad line costs only itself: the rest of the
    // chunk is still read, and the first error is thrown once it is fed.
    void readBuffer(const uint8_t* bytes, uint32_t count);
    // Sentences taken without error so far: complete lines from '$' on.
    // Blank lines between them are no sentences and do not count.
    uint64_t sentencesRead() const { return sentencesRead_; }
    void readLine(std::string line);
    void readSentence(std::string line);
    void parseText(NMEASentence& sentence, std::string text);

    void setSentenceHandler(const std::string& name, std::function<void(const NMEASentence&)> handler);
    std::string getRegisteredSentenceHandlersCSV();
    static uint8_t calculateChecksum(const std::string& text);

    void onInfo(NMEASentence& s, const std::string& text);
    void onWarning(NMEASentence& s, const std::string& text);
    [[noreturn]] void onError(NMEASentence& s, const std::string& text);

    Event<void(const NMEASentence&)> onSentence;
    bool log = false;

private:
    // One byte of line assembly; throws what the completed line threw.
    void feed(uint8_t b);

    std::unordered_map<std::string, Handler> eventTable_;
    std::string buffer_;
    uint32_t maxbuffersize_;
    bool fillingbuffer_ = false;
    uint64_t sentencesRead_ = 0;
};

}  // namespace nmea
