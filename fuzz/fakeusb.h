// A scripted USB device for the fuzz targets. The usbfs ioctls of the USB
// layer land here instead of in the kernel (this file's ioctl takes the place
// of libc's in the target binary, as the test bed's bridge does), so the
// bytes a target feeds in become what the device answers, with no simulated
// bus, no socket and no real time-out behind them.
#ifndef ZARV_FUZZ_FAKEUSB_H
#define ZARV_FUZZ_FAKEUSB_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace fakeusb {

// One answer of the device to a transfer: bytes, or a failed transfer.
struct Answer {
    std::vector<uint8_t> bytes;
    bool fails = false; // the transfer fails (a time-out or stall)
    bool gone = false;  // it fails, and so does the next control transfer (unplugged)
};

struct Device {
    // Bulk IN transfers take these in order; each transfer takes one answer
    // and as much of it as fits. Once they run out every IN transfer fails.
    std::deque<Answer> in;
    // Control transfers (string descriptors) take these in order; once they
    // run out, `controlDefault` answers (or the transfer fails when unset).
    std::deque<Answer> control;
    std::function<Answer(uint16_t value)> controlDefault;
    // Called with every bulk OUT transfer; OUT transfers always succeed.
    std::function<void(const uint8_t*, size_t)> onOut;
};

// The device answering on descriptors open on `path` (matched by inode), or
// on the one descriptor `fd` when path is null. Every other descriptor gets
// ENOTTY for a usbfs request, as a file that is no device node does.
void attach(Device* device, const char* path, int fd = -1);
void detach();

// Counts of the current device's transfers, for the targets' own checks.
extern size_t g_bulkCalls;

} // namespace fakeusb

#endif
