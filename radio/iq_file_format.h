// Which sample file format a path names. One table of the markers a file
// name carries (".wav", ".cf32", ".cs16", ...) serves every reader and
// writer: whole-file loads and saves, a named queue's file feed and writer,
// and the random-access recording reader. Each use accepts its own markers
// in its own order, and the first one found anywhere in the upper-cased
// path decides: a queue feeds ".FC32" files to nobody, a whole-file load
// reads a ".cs8" path as a block-structured recording. Saves and loads go
// by the same rule, so what is saved under a path loads back by it.
#pragma once

#include <cstddef>
#include <memory>

#include "radio/iq_file_readers.h"
#include "radio/iq_file_writers.h"

enum class IQFileFormat {
    Unknown,  // no marker the use accepts
    Wav,      // RIFF WAV, left I, right Q
    CF32,     // headerless float32 I/Q
    CS16,     // headerless int16 I/Q
    CS8,      // headerless int8 I/Q
    Record,   // serialised block records
};

enum class IQFileUse {
    Load,        // a whole file into one block (IQData)
    Save,        // one block into a whole file (IQData)
    QueueFeed,   // a named queue fed from a file
    QueueWrite,  // a named queue drained into a file
    Recording,   // random access (IQRecording); a RIFF file is known by its bytes
};

// The format `path` names for `use`: the use's first table row whose marker
// appears, case-insensitively, in the path's first
// iqFileMarkerChars(use) characters; Unknown when none does.
IQFileFormat iqFileFormat(const char* path, IQFileUse use);
// Characters of a path searched for a marker: 1023 or 4095.
size_t iqFileMarkerChars(IQFileUse use);

// A reader that streams `file` block by block in format f (WAV, CF32, CS16
// or records); null for a format without one. `empty` tells whether the file
// holds nothing (or could not be opened).
std::unique_ptr<IQReader> makeIQFileReader(IQFileFormat f, const char* file, bool* empty);

// A writer of `file` in format f; null for Unknown. `truncate` empties the
// file on its first open; without it the samples are appended (to a WAV
// file only when it is of the same form: see WaveIQWriter).
std::unique_ptr<IQWriter> makeIQFileWriter(IQFileFormat f, const char* file, bool truncate);

// The flat writer's format for f; false for WAV and Unknown.
bool flatWriterFormat(IQFileFormat f, FlatIQFileWriter::iqFormat* out);
