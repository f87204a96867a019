/*
 * A reply send with an upper bound on the wait, for the data process.
 *
 * The data process shares the client socket with its connection process, so
 * it must not change the socket (a time-out option or the non-blocking flag
 * would hold for both processes). Each call here is non-blocking instead and
 * waits for room with poll, so a client that stops reading holds the data
 * process no longer than the bound.
 */
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#include "daemonHelper.h"

static long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until `fd` has room or an error to report, up to `deadline`. */
static bool awaitWritable(int fd, long long deadline)
{
    struct pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            return false;
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

int64_t zarvSendWithin(int fd, const void *buf, size_t n, int timeoutMs)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    long long deadline = nowMs() + timeoutMs;
    size_t sent = 0;
    for (int calls = 0; calls < ZARV_SEND_ATTEMPTS && sent < n; calls++) {
        if (!awaitWritable(fd, deadline))
            break;
        ssize_t r = send(fd, bytes + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0)
            sent += static_cast<size_t>(r);
    }
    return sent == n ? static_cast<int64_t>(n) : -1;
}
