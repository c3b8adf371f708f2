// Transition keys as patterns: ECMAScript regular-expression syntax over the
// bytes of event names, matched against whole names.
//
// A key compiles to a small program. Keys without back-references run as a
// set of threads that steps through the name once (time: name length x
// program size, memory: program size); keys with back-references backtrack on
// an explicit stack. Neither recurses per character, and both count their
// steps and ask the caller's StopQuery every few thousand of them: a kill ends
// the longest match at once, and no key holds its machine past the step
// budget. Groups nest at most kMaxDepth deep, so neither compiling nor
// running a key can exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class StopQuery;

// A match given up because the caller asked to stop.
class PatternStopped : public std::runtime_error {
public:
    PatternStopped() : std::runtime_error("event matching stopped") {}
};

class EventPattern {
public:
    // Groups and lookaheads inside one another, and quantifiers on one atom.
    static constexpr int kMaxDepth = 64;
    // Instructions once counted repeats are written out.
    static constexpr size_t kMaxProgram = 100000;
    // Names longer than this are never taken by a key with back-references.
    static constexpr size_t kBacktrackNameLimit = 2048;
    // Steps one match may take (about a second) before it fails.
    static constexpr uint64_t kMaxSteps = 100000000;

    // Deepest nesting of groups and lookaheads in key, found without
    // compiling it (so also for a key that is not a valid expression).
    static int nesting(const std::string& key);

    // Throws std::regex_error (<regex>) for a key that is no valid expression, nests
    // deeper than kMaxDepth (error_stack) or writes out to more than
    // kMaxProgram instructions (error_space).
    explicit EventPattern(const std::string& key);
    ~EventPattern();
    EventPattern(const EventPattern&) = delete;
    EventPattern& operator=(const EventPattern&) = delete;

    // Whether the pattern matches all of name. Throws PatternStopped when stop
    // asks to stop, std::regex_error (error_complexity) once max_steps are
    // spent.
    bool matchesWhole(const std::string& name, const StopQuery* stop = nullptr,
                      uint64_t max_steps = kMaxSteps) const;

    bool backtracks() const;

    struct Program;  // the compiled key, private to the matcher

private:
    std::unique_ptr<const Program> prog_;
};
