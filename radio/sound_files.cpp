#include "radio/sound_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file_checks.h"
#include "base/lazy_library.h"

SNDFILE* openSoundFile(const char* path, int mode, SF_INFO* info, const char** why, int* keep_fd) {
    if (keep_fd) *keep_fd = -1;
    if (!path || !info || (mode != SFM_READ && mode != SFM_WRITE)) return nullptr;
    if (!lazy_sndfile().openForScript()) {
        if (why) *why = lazy_sndfile().problem().c_str();
        return nullptr;
    }
    // A kept descriptor also reads: the file's owner rewrites its start.
    const int flags = mode == SFM_READ ? O_RDONLY : (keep_fd ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    const int fd = filecheck::openRegular(path, flags, 0644, why);
    if (fd < 0) return nullptr;
    const int kept = keep_fd ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    // The library closes fd with the file, and also when it refuses it.
    SNDFILE* f = sf_open_fd(fd, mode, info, SF_TRUE);
    if (!f && why) *why = sf_strerror(nullptr);
    if (!f && kept >= 0) close(kept);
    if (f && keep_fd) *keep_fd = kept;
    return f;
}
