// Sound files through libsndfile, opened only when they are regular files:
// a named pipe would hold sf_open until a peer came, and a WAV file's header
// is rewritten in place when it is closed.
#pragma once

#include <sndfile.h>

// sf_open for SFM_READ or SFM_WRITE (created or truncated); null when the
// path is no regular file (nothing is opened then) or the library refuses
// it, with the reason in *why when given.
SNDFILE* openSoundFile(const char* path, int mode, SF_INFO* info, const char** why = nullptr);
