/* Preloaded ahead of libfaketime into a 32-bit program built with a 64-bit
 * time_t: libfaketime fakes the 32-bit clock functions only, so the 64-bit
 * ones the program calls are passed through those (their values fit 32 bits
 * until 2038). Built for the program's processor by satref.py, without a
 * 64-bit time_t of its own, so clock_gettime() here is the 32-bit one. */
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

/* The C library's 64-bit forms (little-endian: the padding after tv_nsec). */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

_Static_assert(sizeof(time_t) == 4, "built for a 32-bit time_t");

int __clock_gettime64(clockid_t clock, struct timespec64* out) {
    struct timespec t;
    int rc = clock_gettime(clock, &t);
    if (rc == 0 && out) {
        out->tv_sec = t.tv_sec;
        out->tv_nsec = t.tv_nsec;
        out->pad = 0;
    }
    return rc;
}

int __gettimeofday64(struct timeval64* out, void* zone) {
    struct timeval t;
    int rc = gettimeofday(&t, zone);
    if (rc == 0 && out) {
        out->tv_sec = t.tv_sec;
        out->tv_usec = t.tv_usec;
    }
    return rc;
}

int64_t __time64(int64_t* out) {
    int64_t now = time(0);
    if (out) *out = now;
    return now;
}
