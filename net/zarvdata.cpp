/*
 * The scan data channel of a network scanner on port 2080: opening the data
 * connection after an accepted scan start, and reading its records one by
 * one for the job's data process.
 *
 * Page data is received straight into the caller's buffer, which only ever
 * grows to the largest block seen, so a job of any size costs no allocation
 * or copy per block. Every failure, and the end and cancel markers, close the
 * data connection: the caller must not read from it again.
 */
#include "zarvnet.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

int zarv_tcp_length_field(const char *field)
{
    char text[ZARV_LENGTH_FIELD_LEN + 1];
    memcpy(text, field, ZARV_LENGTH_FIELD_LEN);
    text[ZARV_LENGTH_FIELD_LEN] = '\0';
    return atoi(text);
}

ZarvRecordKind zarv_tcp_classify_header(const char *header, size_t len, int *length)
{
    if (len != ZARV_RECORD_HEADER_LEN) {
        *length = -1;
        return ZARV_RECORD_DATA;
    }
    if (memcmp(header, ZARV_MARK_NEWFILE, ZARV_RECORD_HEADER_LEN) == 0)
        return ZARV_RECORD_PAGE;
    if (memcmp(header, ZARV_MARK_JOBDONE, ZARV_RECORD_HEADER_LEN) == 0)
        return ZARV_RECORD_DONE;
    if (memcmp(header, ZARV_MARK_JOBCANCEL, ZARV_RECORD_HEADER_LEN) == 0)
        return ZARV_RECORD_CANCEL;
    *length = zarv_tcp_length_field(header + ZARV_RECORD_LENGTH_AT);
    return ZARV_RECORD_DATA;
}

/* Receives exactly `len` bytes into the fixed buffer `buf`. */
static bool recvFixed(int fd, char *buf, size_t len)
{
    char *p = buf;
    return zarv_tcp_recv_with_retry(fd, &p, static_cast<int>(len)) == 0;
}

/*
 * Receives a block of `length` bytes that nobody reads (the opening block,
 * a page header's block) into a buffer of its own. SANE_STATUS_GOOD, 10 when
 * no buffer of that size can be had (a negative length included), 9 when
 * the block did not come whole.
 */
static int discardBlock(int fd, int length)
{
    if (length == 0)
        return SANE_STATUS_GOOD;
    if (length < 0)
        return SANE_STATUS_NO_MEM;
    char *block = static_cast<char *>(malloc(static_cast<size_t>(length)));
    if (block == nullptr)
        return SANE_STATUS_NO_MEM;
    int rc = zarv_tcp_recv_with_retry(fd, &block, length) == 0 ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
    free(block);
    return rc;
}

/* Connects to the data port; a refused or failed attempt is followed by a
 * pause, also the last one. */
static int connectData(const ZarvSocket *sock)
{
    for (int attempt = 0; attempt < ZARV_DATA_CONNECT_ATTEMPTS; attempt++) {
        int fd = zarv_connect_scanner(sock, ZARV_DATA_PORT);
        if (fd >= 0)
            return fd;
        usleep(ZARV_DATA_CONNECT_PAUSE_US);
    }
    return -1;
}

int zarv_tcp_open_data(ZarvSocket *sock)
{
    char opening[ZARV_DATA_OPENING_LEN];
    sock->tcpFromScanner = connectData(sock);
    if (sock->tcpFromScanner < 0)
        return -1;
    if (!recvFixed(sock->tcpFromScanner, opening, sizeof(opening)))
        goto bad;
    if (discardBlock(sock->tcpFromScanner, zarv_tcp_length_field(opening + ZARV_DATA_OPENING_LENGTH_AT)) !=
        SANE_STATUS_GOOD)
        goto bad;
    return 0;
bad:
    zarv_close_tcp(sock->tcpFromScanner); /* the number stays: a closed descriptor */
    return -1;
}

/* A page marker's page header and its block. */
static int readPageHeader(int fd)
{
    char header[ZARV_RECORD_HEADER_LEN];
    if (!recvFixed(fd, header, sizeof(header)))
        return SANE_STATUS_IO_ERROR;
    return discardBlock(fd, zarv_tcp_length_field(header + ZARV_RECORD_LENGTH_AT));
}

/* A data block of `length` bytes into the caller's buffer, grown to exactly
 * the length when it is larger than the capacity. */
static int readPageData(int fd, int length, char **outbuf, int *bufSize)
{
    if (length < 0)
        return SANE_STATUS_IO_ERROR;
    if (length > *bufSize) {
        char *grown = static_cast<char *>(realloc(*outbuf, static_cast<size_t>(length)));
        if (grown == nullptr)
            return SANE_STATUS_NO_MEM; /* the caller's buffer stays as it was */
        *outbuf = grown;
        *bufSize = length;
    }
    return zarv_tcp_recv_with_retry(fd, outbuf, length) == 0 ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

int zarv_tcp_ScanRecord(ZarvSocket sock, ScanStatus *scanStatus, char **outbuf, int *bufSize,
                        int *outLength)
{
    int fd = sock.tcpFromScanner;
    char header[ZARV_RECORD_HEADER_LEN];
    int length = 0;
    int rc = SANE_STATUS_IO_ERROR;

    *scanStatus = SCAN_STATUS_OPERATION_CONTINUOUS;
    if (!recvFixed(fd, header, sizeof(header)))
        goto closed;
    switch (zarv_tcp_classify_header(header, sizeof(header), &length)) {
    case ZARV_RECORD_PAGE:
        *scanStatus = SCAN_STATUS_BEGIN_OF_PAGE;
        rc = readPageHeader(fd);
        break;
    case ZARV_RECORD_DONE:
        *scanStatus = SCAN_STATUS_END_OF_DATA;
        rc = SANE_STATUS_EOF;
        goto closed;
    case ZARV_RECORD_CANCEL:
        *scanStatus = SCAN_STATUS_ABORTED_BY_DEVICE;
        rc = SANE_STATUS_CANCELLED;
        goto closed;
    case ZARV_RECORD_DATA:
        rc = readPageData(fd, length, outbuf, bufSize);
        if (rc == SANE_STATUS_GOOD)
            *outLength = length;
        break;
    }
    if (rc == SANE_STATUS_GOOD)
        return rc;
closed:
    zarv_close_tcp(fd);
    return rc;
}
