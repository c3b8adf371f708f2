// Lines to the journal at their priority. Under systemd, standard output
// and error may be a stream to journald, which JOURNAL_STREAM names by its
// device and inode; a line that begins with "<N>" there is logged at
// priority N. Where a standard stream is that stream, every line written
// through its FILE gets a prefix (errors 3, warnings 4, the rest 6: so a
// line of a script's own that begins with "<" is not taken for one) and
// loses its terminal colour codes. A stream that is anything else, a
// terminal, a file or a pipe, gets the program's lines as they are.
#pragma once

#include <cstddef>
#include <string>

namespace journal {

// Swaps stdout and stderr (and std::cout, std::cerr) for marking streams
// where they are the journal's. Call first in main, before any output and
// any other thread.
void adoptStandardStreams();

// Whether standard error is the journal's stream (adoptStandardStreams()
// found it so). Async-signal-safe.
bool stderrIsJournal();

// The marking of one stream: each line's priority prefix once, at its
// start, however the writes cut it; colour codes left out, also when a
// write cuts one.
class LineMarker {
public:
    std::string mark(const char* data, size_t size);

private:
    void startLine(const char* data, size_t size);

    bool at_start_ = true;
    int priority_ = 6;       // of the line under way
    int last_priority_ = 6;  // of the line before it, blank lines reset it
    bool blank_ = true;      // nothing but blanks so far in this line
    int escape_ = 0;         // 1 after ESC, 2 inside "ESC [" ... final byte
};

// The priority of a line by its start (after a task's console prefix
// "(name:N)> ", where there is one), colour codes already left out: 3 for
// an error, 4 for a warning, 0 when it says neither.
int priorityOf(const char* line, size_t size);

} // namespace journal
