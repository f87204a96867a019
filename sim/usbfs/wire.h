/*
 * The records that the ioctl bridge and the simulated bus exchange over the
 * bridge's UNIX stream socket: one WireRequest (then the node path, then the
 * OUT bytes) per intercepted ioctl, answered by one WireReply (then the IN
 * bytes). Both sides are built from this tree, so the records are host-order
 * byte images.
 */
#ifndef ZARV_USBSIM_WIRE_H
#define ZARV_USBSIM_WIRE_H

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace usbsim::wire {

constexpr uint32_t kMagic = 0x5a555342;          // "ZUSB"
constexpr uint32_t kMaxNode = 4096;              // node path bytes
constexpr uint32_t kMaxData = 16u * 1024 * 1024; // bytes of one transfer

struct Request {
    uint32_t magic;
    uint32_t kind;        // usbsim::Transfer::Kind
    int32_t pid;
    uint32_t ep;          // endpoint or interface number
    uint32_t length;      // bytes asked (IN) or offered (OUT; they follow the node path)
    uint32_t timeoutMs;
    uint8_t requestType, request;
    uint16_t value, index;
    uint16_t pad;
    uint32_t ioctlCode;   // USBDEVFS_IOCTL: the ioctl_code; Other: the raw request
    uint32_t nodeLen;     // node path bytes that follow this record
};

struct Reply {
    int32_t result;
    int32_t err;
    uint32_t length;      // IN bytes that follow this record
};

// Whole-record socket I/O for both ends. Interrupted calls are resumed:
// usbfs transfers are not cut short by signals either.
inline bool sendAll(int s, const void* p, size_t n)
{
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(s, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool recvAll(int s, void* p, size_t n)
{
    char* b = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = recv(s, b, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace usbsim::wire

#endif
