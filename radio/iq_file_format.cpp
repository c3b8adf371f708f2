/*
 * Maps a path's text to a sample format, and a format to a reader or writer object. iqFileFormat
 * walks one constant table, looking only at the rows of the given use, and its result is what
 * flatWriterFormat and the two factories take. A format that a factory cannot serve gives null, so
 * an unmatched path ends there.
 */
#include "radio/iq_file_format.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

using F = IQFileFormat;
using U = IQFileUse;

// Row order within a use settles a path with two markers, wherever they stand in it: "a.cs16.wav"
// loads as Wav because the .WAV row comes first. A lower-case text would never match, since only
// the path is upper-cased.
struct Marker {
    U use;
    const char* text;  // upper case
    F format;
};

// Per use, in the order its markers are tested.
constexpr Marker kMarkers[] = {
    {U::Load, ".WAV", F::Wav},          {U::Load, ".CF32", F::CF32},        {U::Load, ".FC32", F::CF32},
    {U::Load, ".IQ32", F::CF32},        {U::Load, ".CS16", F::CS16},        {U::Load, ".SDR", F::Record},

    {U::Save, ".WAV", F::Wav},          {U::Save, ".CF32", F::CF32},        {U::Save, ".FC32", F::CF32},
    {U::Save, ".IQ32", F::CF32},        {U::Save, ".CS16", F::CS16},        {U::Save, ".CS8", F::CS8},
    {U::Save, ".SDR", F::Record},

    {U::QueueFeed, ".WAV", F::Wav},     {U::QueueFeed, ".CS16", F::CS16},   {U::QueueFeed, ".CF32", F::CF32},
    {U::QueueFeed, ".SDR", F::Record},

    {U::QueueWrite, ".WAV", F::Wav},    {U::QueueWrite, ".CS16", F::CS16},  {U::QueueWrite, ".CF32", F::CF32},
    {U::QueueWrite, ".FC32", F::CF32},  {U::QueueWrite, ".CS8", F::CS8},    {U::QueueWrite, ".SDR", F::Record},

    {U::Recording, ".CF32", F::CF32},   {U::Recording, ".FC32", F::CF32},   {U::Recording, ".IQ32", F::CF32},
    {U::Recording, ".CS16", F::CS16},   {U::Recording, ".FC16", F::CS16},   {U::Recording, ".IQ16", F::CS16},
    {U::Recording, ".CS8", F::CS8},     {U::Recording, ".FC8", F::CS8},     {U::Recording, ".IQ8", F::CS8},
};

// An empty file and a failed stat both give 0.
off_t fileSize(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : 0;
}

} // namespace

// A marker that ends past this limit is not found.
size_t iqFileMarkerChars(IQFileUse use) { return use == U::Load || use == U::Recording ? 4095 : 1023; }

IQFileFormat iqFileFormat(const char* path, IQFileUse use) {
    if (!path) return F::Unknown;
    std::string up(path, strnlen(path, iqFileMarkerChars(use)));
    // The cast matters: toupper is undefined for negative char values other than EOF.
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const Marker& m : kMarkers) {
        if (m.use != use) continue;
        // Anywhere in the path, for saves and loads alike: a recording made
        // as "x.wav.part" or in "rec.wav.d/" loads back by the same path.
        if (up.find(m.text) != std::string::npos) return m.format;
    }
    return F::Unknown;
}

// On false, *out is left unwritten.
bool flatWriterFormat(IQFileFormat f, FlatIQFileWriter::iqFormat* out) {
    switch (f) {
    case IQFileFormat::CF32: *out = FlatIQFileWriter::iqCF32; return true;
    case IQFileFormat::CS16: *out = FlatIQFileWriter::iqCS16; return true;
    case IQFileFormat::CS8: *out = FlatIQFileWriter::iqCS8; return true;
    case IQFileFormat::Record: *out = FlatIQFileWriter::iqRecord; return true;
    default: return false;
    }
}

std::unique_ptr<IQReader> makeIQFileReader(IQFileFormat f, const char* file, bool* empty) {
    std::unique_ptr<IQReader> reader;
    switch (f) {
    case IQFileFormat::Wav:
        // A WAV file without frames still has header bytes, so the frame count decides, not the
        // file size.
        reader.reset(new WaveIQFileReader(file));
        *empty = reader->getSampleCount() <= 0;
        return reader;
    // The flat formats go by file size, because a record reader counts 1 for any file it opens,
    // even an empty one.
    case IQFileFormat::CF32: reader.reset(new FlatIQFileReader(file, 0)); break;
    case IQFileFormat::CS16: reader.reset(new FlatIQFileReader(file, 1)); break;
    case IQFileFormat::Record: reader.reset(new FlatIQFileReader(file, 2)); break;
    // CS8 and Unknown end here, with *empty unwritten.
    default: return nullptr;
    }
    *empty = fileSize(file) <= 0;
    return reader;
}

std::unique_ptr<IQWriter> makeIQFileWriter(IQFileFormat f, const char* file, bool truncate) {
    // The WAV writer's flag is the inverse of truncate.
    if (f == IQFileFormat::Wav) return std::unique_ptr<IQWriter>(new WaveIQWriter(file, !truncate));
    FlatIQFileWriter::iqFormat flat;
    if (!flatWriterFormat(f, &flat)) return nullptr;
    return std::unique_ptr<IQWriter>(new FlatIQFileWriter(file, flat, truncate));
}
