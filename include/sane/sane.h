/*
 * The result codes of the scanner interface standard, as the daemon's replies
 * carry them. Only the status type is needed here, so this header declares
 * nothing else of the standard.
 */
#ifndef ZARV_SANE_SANE_H
#define ZARV_SANE_SANE_H

typedef enum {
    SANE_STATUS_GOOD = 0,
    SANE_STATUS_UNSUPPORTED = 1,
    SANE_STATUS_CANCELLED = 2,
    SANE_STATUS_DEVICE_BUSY = 3,
    SANE_STATUS_INVAL = 4,
    SANE_STATUS_EOF = 5,
    SANE_STATUS_JAMMED = 6,
    SANE_STATUS_NO_DOCS = 7,
    SANE_STATUS_COVER_OPEN = 8,
    SANE_STATUS_IO_ERROR = 9,
    SANE_STATUS_NO_MEM = 10,
    SANE_STATUS_ACCESS_DENIED = 11
} SANE_Status;

static_assert(sizeof(SANE_Status) == 4, "SANE_Status travels as 32 bits");

#endif
