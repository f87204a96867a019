// Descriptor checks of the test process that hold while other threads of it
// run (the simulators answer from threads of their own).
//
// In a sanitized build, the undefined-behaviour checker probes memory through
// a pipe of its own: a pipe, then its two closes, in whichever thread checks a
// dynamic type. Such a pipe can take a descriptor number the code under test
// has just freed, or add to a count of /proc/self/fd, for a moment. It only
// ever adds, and it is gone again at once, so each check below looks a few
// times: a number free at one look is closed, and the least count seen is the
// count. A descriptor the code left open is there at every look.
#ifndef ZARV_TESTS_DESCRIPTORS_H
#define ZARV_TESTS_DESCRIPTORS_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "procfs.h"

namespace testfd {

constexpr int kLooks = 10;
constexpr useconds_t kLookGapUs = 2000;

inline size_t countOnce()
{
    return procfs::descriptors(getpid()).size();
}

// The number of open descriptors of this process.
inline size_t openDescriptors()
{
    size_t least = countOnce();
    for (int i = 1; i < kLooks; i++) {
        usleep(kLookGapUs);
        least = std::min(least, countOnce());
    }
    return least;
}

// Whether descriptor number `fd` is closed.
inline bool closed(int fd)
{
    for (int i = 0; i < kLooks; i++) {
        if (i > 0)
            usleep(kLookGapUs);
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            return true;
    }
    return false;
}

} // namespace testfd

#endif
