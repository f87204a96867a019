/*
 * What the command exchanges and the record reads of a scan job both need to
 * tell one message of the scanner from another on the shared IN endpoint.
 */
#ifndef ZARV_SCANMESSAGE_H
#define ZARV_SCANMESSAGE_H

#include <cstddef>
#include <cstring>

#include "usbcommanddef.h"
#include "zarvio.h"
#include "zarvusb.h"

inline bool message_is(const unsigned char *msg, unsigned char code)
{
    return msg[0] == SCAN_CMD_START && msg[1] == SCAN_CMD_CLASS && msg[2] == code;
}

/* Whether `msg` begins like a message of the scanner: ESC and a command class. */
inline bool message_start(const unsigned char *msg)
{
    return msg[0] == SCAN_CMD_START && (msg[1] == SCAN_CMD_CLASS || msg[1] == SCAN_CMD_CLASS_POWER);
}

/* Milliseconds left until `deadline`, 0 once it has passed. */
inline int ms_left(long long deadline)
{
    long long left = deadline - zarv_monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

/*
 * One read that ends with the device's message (its short packet), in both
 * variants. The KW reads run on across message ends, so after meeting bytes
 * that are no message start, reads of this kind find the next start again.
 */
inline int read_message(int fd, unsigned char *buf, int len, int timeout)
{
    if (fd <= 0)
        return -1;
    return usb_bulk(fd, static_cast<int>(ZARV_EP_IN), buf, len, timeout);
}

inline unsigned short header_data_size(const unsigned char *msg)
{
    ResCommon header;
    memcpy(&header, msg, sizeof(header));
    return header.dataSize;
}

inline unsigned char header_flags(const unsigned char *msg)
{
    return msg[offsetof(ResCommon, flags)];
}

#endif
