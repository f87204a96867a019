/*
 * The records that the ioctl bridge and the simulated bus exchange over the
 * bridge's UNIX stream socket: one WireRequest (then the node path, then the
 * OUT bytes) per intercepted ioctl, answered by one WireReply (then the IN
 * bytes). Both sides are built from this tree, so the records are host-order
 * byte images.
 */
#ifndef ZARV_USBSIM_WIRE_H
#define ZARV_USBSIM_WIRE_H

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

} // namespace usbsim::wire

#endif
