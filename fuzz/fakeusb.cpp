/*
 * Answers usbfs requests from a script instead of the kernel. The `ioctl` at the end stands in for
 * libc's: it passes other requests on to the kernel and serves control and bulk transfers from the
 * queues of the attached Device. Before attach() and after detach() every usbfs request gets
 * ENOTTY. The Device stays the caller's and its queues are popped in place, so it must live until
 * detach() or the next attach().
 */
#include "fakeusb.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "usbfs.h"

namespace fakeusb {

// Goes up for OUT and IN transfers alike, failed ones included.
size_t g_bulkCalls = 0;

namespace {

Device* s_device = nullptr;
bool s_byInode = false;
dev_t s_dev = 0;
ino_t s_ino = 0;
int s_fd = -1;
bool s_probeFails = false;

bool isDevice(int fd)
{
    if (s_device == nullptr)
        return false;
    if (!s_byInode)
        return fd == s_fd;
    struct stat st;
    // Comparing device and inode also matches descriptors opened on the node after attach().
    return fstat(fd, &st) == 0 && st.st_dev == s_dev && st.st_ino == s_ino;
}

int give(const Answer& a, void* data, size_t room)
{
    if (a.fails || a.gone) {
        errno = ETIMEDOUT;
        return -1;
    }
    // A long answer is cut: 18 bytes with room for 8 return 8, and the other 10 are lost because
    // the answer has already left its queue.
    size_t n = a.bytes.size() < room ? a.bytes.size() : room;
    if (n > 0)
        memcpy(data, a.bytes.data(), n);
    return static_cast<int>(n);
}

int control(usb_ctrltransfer* ctrl)
{
    Answer a;
    // A pending unplug fails this one transfer before the queue is looked at, so no scripted
    // answer is used up.
    if (s_probeFails) {
        s_probeFails = false;
        errno = ENODEV;
        return -1;
    }
    if (!s_device->control.empty()) {
        a = std::move(s_device->control.front());
        s_device->control.pop_front();
    } else if (s_device->controlDefault) {
        a = s_device->controlDefault(ctrl->wValue);
    } else {
        errno = ENODEV;
        return -1;
    }
    return give(a, ctrl->data, ctrl->wLength);
}

int bulk(struct usbdevfs_bulktransfer* b)
{
    g_bulkCalls++;
    if ((b->ep & 0x80) == 0) {
        // The callback may append to `in`, which readies a reply for the next IN transfer.
        if (s_device->onOut)
            s_device->onOut(static_cast<const uint8_t*>(b->data), b->len);
        return static_cast<int>(b->len);
    }
    if (s_device->in.empty()) {
        // A script that has run out gives ENODEV, while a scripted failure gives ETIMEDOUT.
        errno = ENODEV;
        return -1;
    }
    Answer a = std::move(s_device->in.front());
    s_device->in.pop_front();
    s_probeFails = a.gone;
    return give(a, b->data, b->len);
}

} // namespace

void attach(Device* device, const char* path, int fd)
{
    s_device = device;
    s_probeFails = false;
    s_byInode = path != nullptr;
    s_fd = fd;
    struct stat st;
    if (path != nullptr && stat(path, &st) == 0) {
        s_dev = st.st_dev;
        s_ino = st.st_ino;
    }
}

void detach()
{
    s_device = nullptr;
}

} // namespace fakeusb

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // The raw system call is needed here, since calling ioctl() would re-enter this function.
    if (_IOC_TYPE(request) != 'U')
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    if (!fakeusb::isDevice(fd)) {
        errno = ENOTTY;
        return -1;
    }
    switch (request) {
    case USBDEVFS_CONTROL:
        return fakeusb::control(static_cast<usb_ctrltransfer*>(arg));
    case USBDEVFS_BULK:
        return fakeusb::bulk(static_cast<struct usbdevfs_bulktransfer*>(arg));
    default:
        return 0; /* clear halt, endpoint reset, device reset, claims */
    }
}
