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

// The retry helpers below call through this table, so replacing an entry redirects their I/O;
// sysWrite ignores flags just to fit the shared signature.
ZarvIoCalls zarv_io_calls = {sysSend, sysWrite, sysRecv};

// Returns the bytes moved, which may be fewer than n. An error or a zero result adds nothing but
// uses up a call: for n = 10, results of 4, -1 and 6 finish in three calls. An n of 0 still makes
// one call.
size_t zarv_io_with_retry(ZarvIoCall call, int fd, void *buf, size_t n, int flags, int attempts)
{
    unsigned char *bytes = static_cast<unsigned char *>(buf);
    size_t done = 0;
    int calls = 0;
    do {
        ssize_t r = call(fd, bytes + done, n - done, flags);
        if (r > 0)
            done += static_cast<size_t>(r);
        calls++;
    } while (done < n && calls < attempts);
    return done;
}

// All or nothing for the caller: -1 can also mean that part of the buffer has already gone out.
int64_t serverTcpSendWithRetry(int fd, const void *buf, size_t n, int flags)
{
    size_t sent = zarv_io_with_retry(zarv_io_calls.send, fd, const_cast<void *>(buf), n, flags,
                                     ZARV_SEND_ATTEMPTS);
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

// The deadline is fixed once, so a wait restarted after a signal gets only the remaining time. A
// timeoutMs of zero or less returns false without polling.
bool zarv_await_readable(int fd, int timeoutMs)
{
    long long deadline = zarv_monotonic_ms() + timeoutMs;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        long long left = deadline - zarv_monotonic_ms();
        if (left <= 0)
            return false;
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or socket error also counts as readable, leaving the following receive to
        // report it.
        return r > 0;
    }
}

bool zarv_request_whole(ssize_t len, size_t size)
{
    return len == static_cast<ssize_t>(size);
}
