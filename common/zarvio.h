/*
 * Socket, file and wait helpers of the daemon: one retry worker for every
 * transfer that must move a whole block (reply sends, spool writes, and the
 * receives of the network layer), bounded waits, and the check that a
 * request record arrived whole.
 *
 * The worker reaches the system only through zarv_io_calls, so a test can
 * put a call there that moves one byte at a time or fails, and count the
 * calls the daemon's own code makes.
 */
#ifndef ZARV_ZARVIO_H
#define ZARV_ZARVIO_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int ZARV_SEND_ATTEMPTS = 11;  /* one send plus ten retries */
constexpr int ZARV_WRITE_ATTEMPTS = 11; /* one write plus ten retries */

/* One transfer call: moves at most `n` bytes at `buf` on `fd`; a count, or
 * -1. Calls that only read from `buf` (send, write) never change it. */
typedef ssize_t (*ZarvIoCall)(int fd, void *buf, size_t n, int flags);

typedef struct {
    ZarvIoCall send;
    ZarvIoCall write; /* flags are not used */
    ZarvIoCall recv;
} ZarvIoCalls;

/* The system calls behind the helpers below (send, write, recv). */
extern ZarvIoCalls zarv_io_calls;

/*
 * Moves `n` bytes with `call`: the first call is given all of them, and
 * while bytes remain up to `attempts` - 1 further calls are given the rest.
 * A positive count adds to the total; 0 or an error adds nothing; every call
 * uses up an attempt, also one that moved part of the rest. No pause between
 * calls. Returns the bytes moved.
 */
size_t zarv_io_with_retry(ZarvIoCall call, int fd, void *buf, size_t n, int flags, int attempts);

/* The same with a bound on the time: before each call it waits for `events`
 * on `fd` (poll's POLLIN, POLLOUT), and stops once `timeoutMs` in all has
 * passed without them. */
size_t zarv_io_within(ZarvIoCall call, int fd, void *buf, size_t n, int flags, int attempts,
                      short events, int timeoutMs);

/* Sends all `n` bytes in at most ZARV_SEND_ATTEMPTS calls: `n`, or -1 when
 * bytes remain. Every reply of the daemon leaves through it, and none raises
 * SIGPIPE: a reply to a client that has gone is lost, and the connection
 * process goes on with what that client sent before it went. */
int64_t serverTcpSendWithRetry(int fd, const void *buf, size_t n, int flags);

/*
 * Sends `n` bytes with at most ZARV_SEND_ATTEMPTS calls, as
 * serverTcpSendWithRetry does, but waits for room in the socket at most
 * `timeoutMs` in all, and a peer that is gone raises no SIGPIPE. Each call
 * is non-blocking instead of the socket: the socket's own mode is left alone,
 * since another process may share it and block in its own sends. Returns `n`
 * when every byte went out, else -1.
 */
int64_t zarv_send_within(int fd, const void *buf, size_t n, int timeoutMs);

/* Writes `len` bytes in at most ZARV_WRITE_ATTEMPTS calls; returns the
 * number of bytes that reached the file. */
size_t zarv_write_with_retry(int fd, const unsigned char *buf, size_t len);

/* Milliseconds of a clock that never jumps. */
long long zarv_monotonic_ms();

/* Waits until `fd` reports one of `events` (or an error or its end), at most
 * `timeoutMs` in all, also across interrupting signals; 0 or less only
 * looks. True when it did. */
bool zarv_await(int fd, short events, int timeoutMs);

/* zarv_await for data, or the end of the stream. */
bool zarv_await_readable(int fd, int timeoutMs);

/* Whether the bytes of a request record that arrived (`len`) make the whole
 * record of `size` bytes; every handler asks this first. */
bool zarv_request_whole(ssize_t len, size_t size);

#endif
