#include "io/step_wait.h"

#include <poll.h>

#include <cerrno>

namespace stepwait {

bool waitReadable(int fd, StopQuery* stop) {
    return untilDone(stop, [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, ms);
        // EINTR: look at the stop request and go on; any other failure is
        // for the read that follows to report.
        if (n < 0) return errno != EINTR;
        return n > 0;
    });
}

}  // namespace stepwait
