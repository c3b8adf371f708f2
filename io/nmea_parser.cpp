/*
 * Collects bytes into lines, splits each line into a sentence name, parameters and checksum, and
 * passes it to the handler registered for that name. feed() gathers from '$' to the newline,
 * readSentence() tidies the line and has parseText() fill the sentence, then dispatches it. Errors
 * leave as exceptions, mostly through onError(), and readBuffer() holds them back until its whole
 * block is consumed. A wrong checksum value is only recorded here, so handlers have to check it
 * themselves.
 */
#include "io/nmea_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace nmea {

namespace {
// Compares ASCII ranges directly, so the result depends neither on the locale nor on whether char
// is signed.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for an empty string, so parseText() rules out empty names separately.
bool allAlnum(const std::string& s) {
    for (char c : s)
        if (!alnum(c)) return false;
    return true;
}

// end must point into text, at the first character the conversion did not use: for "12x" the
// message quotes 'x'.
std::string notANumber(const char* fn, const std::string& text, const char* end) {
    return std::string("NumberConversionError: ") + fn + "() error in argument \"" + text + "\", '" + *end +
           "' is not a number.";
}
}  // namespace

double parseDouble(const std::string& text) {
    // NMEA leaves unknown fields empty, so empty text means 0 and is no error.
    if (text.empty()) return 0.0;
    const char* p = text.c_str();
    char* end = nullptr;
    double v = strtod(p, &end);
    // The whole text must be used up; "12.5x" is refused instead of being read as 12.5.
    if (end != p + text.size()) throw NumberConversionError(notANumber("parseDouble", text, end));
    return v;
}

int64_t parseInt(const std::string& text, int radix) {
    if (text.empty()) return 0;
    const char* p = text.c_str();
    char* end = nullptr;
    // A number beyond 64 bits comes back as the nearest limit, not as an error.
    long long v = strtoll(p, &end, radix);
    if (end != p + text.size()) throw NumberConversionError(notANumber("parseInt", text, end));
    return v;
}

NMEAParser::NMEAParser() : maxbuffersize_(2000) {}

void NMEAParser::feed(uint8_t b) {
    // Between sentences everything except '$' is ignored, which lets the parser join a stream
    // midway.
    if (!fillingbuffer_) {
        if (b == '$') {
            fillingbuffer_ = true;
            buffer_.push_back(char(b));
        }
        return;
    }
    if (b == '\n') {
        buffer_.push_back(char(b));
        std::string line;
        // The buffer is emptied and the state reset before parsing, so if readSentence() throws,
        // the next byte still starts cleanly. The counter below then skips the failed line.
        line.swap(buffer_);
        fillingbuffer_ = false;
        readSentence(line);
        sentencesRead_++;
        return;
    }
    if (buffer_.size() < maxbuffersize_) {
        buffer_.push_back(char(b));
        return;
    }
    // Over-long line: dropped up to the next '$'.
    buffer_.clear();
    fillingbuffer_ = false;
}

void NMEAParser::readByte(uint8_t b) { feed(b); }

void NMEAParser::readBuffer(const uint8_t* bytes, uint32_t count) {
    // A bad sentence must not cost the ones after it in the same block, so the loop continues and
    // only the first exception is rethrown at the end.
    std::exception_ptr first;
    for (uint32_t i = 0; i < count; i++) {
        try {
            feed(bytes[i]);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void NMEAParser::readLine(std::string line) {
    // feed() finishes a line only at '\n', and the '\r' avoids the malformed newline warning.
    line += "\r\n";
    readBuffer(reinterpret_cast<const uint8_t*>(line.data()), uint32_t(line.size()));
}

void NMEAParser::readSentence(std::string line) {
    NMEASentence sentence;
    onInfo(sentence, "Processing NEW string...");
    if (line.empty()) {
        onWarning(sentence, "Blank string -- Skipped processing.");
        return;
    }
    if (line.back() == '\n') {
        if (line.size() >= 2 && line[line.size() - 2] == '\r') {
            line.resize(line.size() - 2);
        } else {
            onWarning(sentence, "Malformed newline, missing carriage return (\\r) ");
            line.pop_back();
        }
    }
    std::string clean;
    clean.reserve(line.size());
    size_t blanks = 0;
    for (char c : line) {
        if (c == ' ' || c == '\t')
            blanks++;
        else
            clean.push_back(c);
    }
    line.swap(clean);
    if (blanks) onWarning(sentence, "New NMEA string was full of " + std::to_string(blanks) + " whitespaces!");
    onInfo(sentence, "NMEA string: (\"" + line + "\")");

    try {
        parseText(sentence, line);
    } catch (NMEAParseError&) {
        // Parse errors pass unchanged; other standard exceptions are wrapped. Handlers run outside
        // this block, so theirs reach the caller as thrown.
        throw;
    } catch (std::exception& e) {
        throw std::runtime_error(std::string(" >> NMEA Parser Internal Error: Indexing error?... ") + e.what());
    }

    if (!sentence.valid()) {
        std::string shown = sentence.text.size() <= 35 ? sentence.text + "\")" : sentence.text.substr(0, 35) + "...\")";
        // onError() throws, so nothing below runs for an invalid sentence. At most 35 characters
        // are quoted.
        onError(sentence, "Invalid text. (\"" + shown);
    }

    onInfo(sentence, "Calling generic onSentence().");
    onSentence(sentence);

    Handler& h = eventTable_[sentence.name];
    if (h) {
        onInfo(sentence, "Calling specific handler for sentence named \"" + sentence.name + "\"");
        h(sentence);
    } else {
        onWarning(sentence, "Null event handler for type (name: \"" + sentence.name + "\")");
    }
}

void NMEAParser::parseText(NMEASentence& s, std::string text) {
    if (text.empty()) {
        s.isvalid = false;
        return;
    }
    // Stays false through each early return below; only the paths that accept the sentence set it.
    s.isvalid = false;
    s.text = text;

    // The last '$' wins, so a sentence cut off by the start of another is discarded: "$GP$GPGGA,1"
    // keeps "GPGGA,1".
    size_t dollar = text.find_last_of('$');
    if (dollar == std::string::npos) return;
    std::string kept = text.substr(dollar + 1);

    size_t star = kept.find_last_of('*');
    bool haveStar = star != std::string::npos;
    if (!haveStar) {
        onWarning(s, "No checksum information provided. Could not find '*'.");
    } else {
        // The sum covers the characters between '$' and '*', excluding both.
        s.calculatedChecksum = calculateChecksum(kept.substr(0, star));
    }

    size_t comma = kept.find(',');
    if (comma == std::string::npos) {
        if (!kept.empty() && allAlnum(kept)) {
            s.name = kept;
            s.parameters.clear();
            s.isvalid = true;
        }
        return;
    }
    if (comma == 0) return;
    s.name = kept.substr(0, comma);
    if (!allAlnum(s.name)) return;
    // "GPGGA," has one parameter, and it is empty.
    if (comma == kept.size() - 1) {
        s.parameters.assign(1, std::string());
        s.isvalid = true;
        return;
    }

    // Pieces between commas; a trailing comma adds no piece here.
    std::string rest = kept.substr(comma + 1);
    s.parameters.clear();
    size_t from = 0;
    // Empty fields keep their place: "a,,b" gives "a", "" and "b", so handlers can index by
    // position.
    while (from < rest.size()) {
        size_t next = rest.find(',', from);
        if (next == std::string::npos) {
            s.parameters.push_back(rest.substr(from));
            break;
        }
        s.parameters.push_back(rest.substr(from, next - from));
        from = next + 1;
    }

    if (kept.back() == ',') {
        if (haveStar) return;
        s.parameters.emplace_back();
        onInfo(s, "Found " + std::to_string(s.parameters.size()) + " parameters.");
    } else {
        onInfo(s, "Found " + std::to_string(s.parameters.size()) + " parameters.");
        // The checksum is still attached to the last field: "M*47" becomes "M" with checksum "47".
        std::string& last = s.parameters.back();
        size_t ls = last.find_last_of('*');
        if (ls != std::string::npos) {
            std::string sum = last.substr(ls + 1);
            last.resize(ls);
            if (sum.empty()) onError(s, "Checksum '*' character at end, but no data.");
            s.checksum = sum;
            onInfo(s, "Found checksum. (\"*" + sum + "\")");
            int64_t v = 0;
            try {
                v = parseInt(sum, 16);
            } catch (NumberConversionError&) {
                // This throws, so the 0 in v is never taken for a parsed checksum.
                onError(s, "parseInt() error. Parsed checksum string was not readable as hex. (\"" + sum + "\")");
            }
            s.parsedChecksum = uint8_t(v & 0xFF);
            s.checksumIsCalculated = true;
            onInfo(s, std::string("Checksum ok? ") + (s.parsedChecksum == s.calculatedChecksum ? "YES" : "NO") + "!");
        }
    }

    // The first bad character throws, so the final assignment is reached only when every parameter
    // has passed.
    for (size_t i = 0; i < s.parameters.size(); i++) {
        for (char c : s.parameters[i]) {
            if (!alnum(c) && c != '-' && c != '.') {
                s.isvalid = false;
                onError(s, "Invalid character (non-alpha-num) in parameter " + std::to_string(i) + " (from 0): \"" +
                               s.parameters[i] + "\"");
            }
        }
    }
    s.isvalid = true;
}

void NMEAParser::setSentenceHandler(const std::string& name, std::function<void(const NMEASentence&)> handler) {
    // emplace() leaves an existing entry as it is, so the old handler has to be erased first.
    eventTable_.erase(name);
    if (handler)
        eventTable_.emplace(name, [handler](NMEASentence s) { handler(s); });
    else
        eventTable_.emplace(name, Handler());
}

std::string NMEAParser::getRegisteredSentenceHandlersCSV() {
    std::string out;
    bool first = true;
    for (auto& e : eventTable_) {
        if (!first) out += ",";
        first = false;
        out += e.first;
        // Marks names registered with an empty handler.
        if (!e.second) out += "(not callable)";
    }
    return out;
}

uint8_t NMEAParser::calculateChecksum(const std::string& text) {
    uint8_t sum = 0;
    // XOR of all bytes: "GP" gives 0x47 ^ 0x50 = 0x17, and an empty text gives 0.
    for (char c : text) sum ^= uint8_t(c);
    return sum;
}

void NMEAParser::onInfo(NMEASentence&, const std::string& text) {
    if (!log) return;
    std::cout << "[Info]    " << text << std::endl;
}

void NMEAParser::onWarning(NMEASentence&, const std::string& text) {
    if (!log) return;
    std::cout << "[Warning] " << text << std::endl;
}

// Throws whether or not logging is on; callers rely on it not returning.
void NMEAParser::onError(NMEASentence&, const std::string& text) { throw NMEAParseError("[ERROR] " + text); }

}  // namespace nmea
