/*
 * Checks the arguments, makes sure libsndfile is available, then opens a descriptor itself and
 * passes it to the library, ending at the first step that fails.
 */
#include "radio/sound_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file_checks.h"
#include "base/lazy_library.h"

SNDFILE* openSoundFile(const char* path, int mode, SF_INFO* info, const char** why) {
    if (!path || !info || (mode != SFM_READ && mode != SFM_WRITE)) return nullptr;
    // Comes before the open, because O_TRUNC would empty an existing file even when the library is
    // missing.
    if (!lazy_sndfile().openForScript()) {
        if (why) *why = lazy_sndfile().problem().c_str();
        return nullptr;
    }
    const int flags = mode == SFM_READ ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = filecheck::openRegular(path, flags, 0644, why);
    if (fd < 0) return nullptr;
    // The library closes fd with the file, and also when it refuses it.
    SNDFILE* f = sf_open_fd(fd, mode, info, SF_TRUE);
    if (!f && why) *why = sf_strerror(nullptr);
    return f;
}
