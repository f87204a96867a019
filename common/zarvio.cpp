/*
 * Socket, file and wait helpers of the daemon. The retry worker counts calls,
 * not bytes or time: a peer or disk that makes no progress costs a fixed
 * number of calls, each bounded by the descriptor's own time-outs.
 */
#include "zarvio.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// These wrappers give send, write and recv one signature, so the retry loop can drive whichever
// entry of zarv_io_calls a helper passes it.
static ssize_t sysSend(int fd, void *buf, size_t n, int flags)
{
    return send(fd, buf, n, flags);
}

static ssize_t sysWrite(int fd, void *buf, size_t n, int flags)
{
    (void)flags;
    return write(fd, buf, n);
}

static ssize_t sysRecv(int fd, void *buf, size_t n, int flags)
{
    return recv(fd, buf, n, flags);
}

ZarvIoCalls zarv_io_calls = {sysSend, sysWrite, sysRecv};

size_t zarv_io_within(ZarvIoCall call, int fd, void *buf, size_t n, int flags, int attempts,
                      short events, int timeoutMs)
{
    unsigned char *bytes = static_cast<unsigned char *>(buf);
    long long deadline = zarv_monotonic_ms() + timeoutMs;
    size_t done = 0;
    int calls = 0;
    // The body runs before the test, so even n = 0 makes one call unless the wait fails first.
    do {
        // With events 0 there is no wait and timeoutMs has no effect. Otherwise each wait gets
        // only what is left of the shared deadline.
        if (events != 0 && !zarv_await(fd, events, static_cast<int>(deadline - zarv_monotonic_ms())))
            break;
        ssize_t r = call(fd, bytes + done, n - done, flags);
        // Errors leave done alone and errno unread, so the next call offers the same bytes: for n
        // = 10, returns of 4, -1 and 6 finish in three calls.
        if (r > 0)
            done += static_cast<size_t>(r);
        calls++;
    } while (done < n && calls < attempts);
    return done;
}

size_t zarv_io_with_retry(ZarvIoCall call, int fd, void *buf, size_t n, int flags, int attempts)
{
    return zarv_io_within(call, fd, buf, n, flags, attempts, 0, 0);
}

int64_t serverTcpSendWithRetry(int fd, const void *buf, size_t n, int flags)
{
    size_t sent = zarv_io_with_retry(zarv_io_calls.send, fd, const_cast<void *>(buf), n,
                                     flags | MSG_NOSIGNAL, ZARV_SEND_ATTEMPTS);
    // -1 can also follow a partial send, so the peer may already hold the start of the block.
    return sent == n ? static_cast<int64_t>(n) : -1;
}

int64_t zarv_send_within(int fd, const void *buf, size_t n, int timeoutMs)
{
    // POLLOUT promises some room, not room for the whole rest; without MSG_DONTWAIT a large send
    // could block past the deadline.
    size_t sent = zarv_io_within(zarv_io_calls.send, fd, const_cast<void *>(buf), n,
                                 MSG_DONTWAIT | MSG_NOSIGNAL, ZARV_SEND_ATTEMPTS, POLLOUT, timeoutMs);
    return sent == n ? static_cast<int64_t>(n) : -1;
}

size_t zarv_write_with_retry(int fd, const unsigned char *buf, size_t len)
{
    return zarv_io_with_retry(zarv_io_calls.write, fd, const_cast<unsigned char *>(buf), len, 0,
                              ZARV_WRITE_ATTEMPTS);
}

long long zarv_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool zarv_await(int fd, short events, int timeoutMs)
{
    // Fixed once, so a signal 200 ms into a 500 ms wait leaves 300 ms rather than restarting it.
    long long deadline = zarv_monotonic_ms() + timeoutMs;
    struct pollfd p = {fd, events, 0};
    for (;;) {
        long long left = deadline - zarv_monotonic_ms();
        if (left < 0)
            left = 0; /* past the deadline: one last look that does not wait */
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR && left > 0)
            continue;
        return r > 0;
    }
}

bool zarv_await_readable(int fd, int timeoutMs)
{
    return zarv_await(fd, POLLIN, timeoutMs);
}

bool zarv_request_whole(ssize_t len, size_t size)
{
    // A failed receive (-1) or a short one does not match; the cast keeps the comparison signed.
    return len == static_cast<ssize_t>(size);
}
