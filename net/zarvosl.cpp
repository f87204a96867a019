/*
 * Attribute queries on port 5000: a length-prefixed XML getAttribute
 * request, answered by a length-prefixed text the daemon hands to its client
 * unchanged.
 *
 * The answer is gathered in a fixed buffer; its announced length is checked
 * against that buffer before a single body byte is received, and the body
 * gets a fixed number of receive calls, so a scanner that announces much and
 * sends little costs bounded time and never a byte beyond the buffer.
 */
#include "zarvnet.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef struct {
    const char *objName;
    const char *attribName;
    int requestID;
} ZarvOslQuery;

/* Indexed by OSL_CMD_TYPE. */
static const ZarvOslQuery oslQueries[] = {
    /* OSL_CMD_FAMILYTYPE */ {"system", "familyType", 10001},
    /* OSL_CMD_GETLIST    */ {"mfp.profileFactory", "getList", 10002},
    /* OSL_CMD_SUMMARY    */ {"mfp.scanner", "summary", 10003},
};
static const int OSL_QUERY_COUNT = static_cast<int>(sizeof(oslQueries) / sizeof(oslQueries[0]));

static void put_be32(unsigned char *out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

int zarv_osl_build_request(OSL_CMD_TYPE cmdType, char *out, size_t size)
{
    if (cmdType < 0 || cmdType >= OSL_QUERY_COUNT || size <= ZARV_OSL_PREFIX_LEN)
        return -1;
    const ZarvOslQuery *q = &oslQueries[cmdType];
    int n = snprintf(out + ZARV_OSL_PREFIX_LEN, size - ZARV_OSL_PREFIX_LEN, ZARV_OSL_REQUEST_FMT,
                     q->requestID, q->objName, q->attribName);
    if (n < 0 || static_cast<size_t>(n) >= size - ZARV_OSL_PREFIX_LEN)
        return -1;
    put_be32(reinterpret_cast<unsigned char *>(out), static_cast<uint32_t>(n));
    return n + static_cast<int>(ZARV_OSL_PREFIX_LEN);
}

int zarv_osl_answer_length(const unsigned char *prefix, size_t got)
{
    if (got < ZARV_OSL_PREFIX_LEN)
        return -1;
    uint32_t m = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
                 static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
    if (m > static_cast<uint32_t>(ZARV_OSL_ANSWER_LEN))
        return -1; /* negative as a signed length, or beyond the buffer */
    return static_cast<int>(m);
}

/* Receives the body of `m` bytes into `answer` with at most
 * ZARV_OSL_BODY_RECV_CALLS calls; a call that meets the end of the stream
 * uses up its turn like any other. */
static bool receive_body(int s, char *answer, int m)
{
    int received = 0;
    for (int calls = 0; received < m && calls < ZARV_OSL_BODY_RECV_CALLS; calls++) {
        ssize_t n = recv(s, answer + received, static_cast<size_t>(m - received), 0);
        if (n < 0)
            return false;
        received += static_cast<int>(n);
    }
    return received == m;
}

/*
 * The length prefix is taken with one wait-for-all receive and must arrive
 * whole: a scanner that closes, stays silent, or sends part of a prefix has
 * given no answer, and its missing bytes are not read as zero.
 */
int zarv_send_osl(ZarvSocket sockFd, char **outBuf, OSL_CMD_TYPE cmdType, int *bufLen)
{
    *outBuf = nullptr;
    char request[ZARV_OSL_REQUEST_LEN];
    char answer[ZARV_OSL_ANSWER_LEN];
    unsigned char prefix[ZARV_OSL_PREFIX_LEN];
    int status = SANE_STATUS_IO_ERROR;
    int m = -1;
    char *copy = nullptr;
    ssize_t got;

    int reqLen = zarv_osl_build_request(cmdType, request, sizeof(request));
    if (reqLen < 0)
        return SANE_STATUS_IO_ERROR; /* no such query: nothing to send, no connection */
    int s = zarv_connect_scanner(&sockFd, ZARV_OSL_PORT);
    if (s < 0)
        return SANE_STATUS_IO_ERROR;
    /* No SIGPIPE: a scanner that reset the connection ends the query, not the process. */
    if (send(s, request, static_cast<size_t>(reqLen), MSG_NOSIGNAL) < 0)
        goto done;
    memset(prefix, 0, sizeof(prefix));
    got = recv(s, prefix, sizeof(prefix), MSG_WAITALL);
    if (got < 0)
        goto done;
    m = zarv_osl_answer_length(prefix, static_cast<size_t>(got));
    if (m < 0 || !receive_body(s, answer, m))
        goto done;
    /* One byte at least, so an empty answer is a buffer of its own too. */
    copy = static_cast<char *>(malloc(m > 0 ? static_cast<size_t>(m) : 1));
    if (copy == nullptr)
        goto done;
    memcpy(copy, answer, static_cast<size_t>(m));
    *outBuf = copy;
    *bufLen = m;
    status = SANE_STATUS_GOOD;
done:
    zarv_close_tcp(s);
    return status;
}
