/*
 * The ioctl bridge: interposes ioctl() and sends every usbfs request ('U'
 * type) made on a descriptor under a usbfs root to the simulated bus named
 * in ZARV_USBSIM_SOCKET; every other ioctl goes to the real one.
 *
 * Loaded with LD_PRELOAD (libzarv_usbfs_bridge.so) or linked into a test
 * binary, where its ioctl overrides libc's. A channel is never shared: each
 * thread of each process opens its own (a forked child notices the changed
 * pid and replaces the inherited copy), so a process blocked in a bulk read
 * and another writing an abort on the same device work at once, as with the
 * kernel. The channel lives on a high descriptor so it never takes the small
 * numbers a daemon hands out after closing 0, 1 and 2, and it is checked by
 * inode before each use in case the program closed it behind our back.
 * Plain libc only: this runs inside sanitized and unsanitized programs alike.
 */
#include "wire.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using usbsim::wire::Reply;
using usbsim::wire::Request;
using usbsim::wire::recvAll;
using usbsim::wire::sendAll;

constexpr int kHighFd = 500;
constexpr unsigned kDirIn = 0x80; // bit 7 of an endpoint address or bRequestType
constexpr const char* kDefaultSocket = "/opt/.zarvsim/usbfs.sock";
// Same numbering as usbsim::Transfer::Kind.
enum Kind : uint32_t { Control, Bulk, ClearHalt, ResetEp, Reset, Claim, Release, Ioctl, Other };

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn realIoctl()
{
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

struct Channel {
    int fd = -1;
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    ~Channel()
    {
        if (fd >= 0 && pid == getpid())
            close(fd);
    }
};
thread_local Channel t_chan;

bool stillOurs(const Channel& c)
{
    struct stat st;
    return c.fd >= 0 && c.pid == getpid() && fstat(c.fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
           st.st_dev == c.dev && st.st_ino == c.ino;
}

int connectChannel()
{
    const char* path = getenv("ZARV_USBSIM_SOCKET");
    if (!path || !*path)
        path = kDefaultSocket;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, path, strlen(path));
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    int high = fcntl(s, F_DUPFD_CLOEXEC, kHighFd);
    if (high >= 0) {
        close(s);
        s = high;
    }
    return s;
}

// The calling thread's channel, opened (or reopened after a fork) as needed.
int channel()
{
    Channel& c = t_chan;
    if (stillOurs(c))
        return c.fd;
    if (c.fd >= 0 && c.pid != getpid())
        close(c.fd); // the copy inherited from the parent; the parent keeps its own
    c.fd = -1;
    int s = connectChannel();
    struct stat st;
    if (s < 0 || fstat(s, &st) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    c.fd = s;
    c.pid = getpid();
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    return s;
}

void dropChannel()
{
    if (t_chan.fd >= 0 && t_chan.pid == getpid())
        close(t_chan.fd);
    t_chan.fd = -1;
}



bool isUsbfsNode(int fd, char* node, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, node, size - 1);
    if (n <= 0)
        return false;
    node[n] = '\0';
    return strncmp(node, "/dev/bus/usb/", 13) == 0 || strncmp(node, "/proc/bus/usb/", 14) == 0;
}

// One exchange with the bus. `out` bytes follow the request; up to `inMax`
// bytes of the reply are copied to `in`.
int exchange(Request& rq, const char* node, const void* out, void* in, uint32_t inMax)
{
    rq.magic = usbsim::wire::kMagic;
    rq.pid = getpid();
    rq.nodeLen = static_cast<uint32_t>(strlen(node));
    int s = channel();
    if (s >= 0 && !sendAll(s, &rq, sizeof rq)) {
        // The bus behind a kept channel went away (a new Bus on the same
        // socket): nothing of this request was taken, so try a fresh channel.
        dropChannel();
        s = channel();
        if (s >= 0 && !sendAll(s, &rq, sizeof rq)) {
            dropChannel();
            s = -1;
        }
    }
    if (s < 0) {
        errno = ENODEV; // no simulator: as if the device were gone
        return -1;
    }
    uint32_t outLen = out ? rq.length : 0;
    Reply rp;
    if (!sendAll(s, node, rq.nodeLen) ||
        (outLen && !sendAll(s, out, outLen)) || !recvAll(s, &rp, sizeof rp) || rp.length > inMax ||
        (rp.length && !recvAll(s, in, rp.length))) {
        dropChannel();
        errno = ENODEV;
        return -1;
    }
    if (rp.result < 0)
        errno = rp.err;
    return rp.result;
}

int doControl(const char* node, struct usbdevfs_ctrltransfer* ct)
{
    Request rq{};
    rq.kind = Control;
    rq.requestType = ct->bRequestType;
    rq.request = ct->bRequest;
    rq.value = ct->wValue;
    rq.index = ct->wIndex;
    rq.length = ct->wLength;
    rq.timeoutMs = ct->timeout;
    bool in = (ct->bRequestType & kDirIn) != 0;
    if (ct->wLength && !ct->data) {
        errno = EFAULT;
        return -1;
    }
    return exchange(rq, node, in ? nullptr : ct->data, in ? ct->data : nullptr, in ? ct->wLength : 0);
}

int doBulk(const char* node, struct usbdevfs_bulktransfer* bt)
{
    if (bt->len > usbsim::wire::kMaxData) {
        errno = EINVAL;
        return -1;
    }
    if (bt->len && !bt->data) {
        errno = EFAULT;
        return -1;
    }
    Request rq{};
    rq.kind = Bulk;
    rq.ep = bt->ep;
    rq.length = bt->len;
    rq.timeoutMs = bt->timeout;
    bool in = (bt->ep & kDirIn) != 0;
    return exchange(rq, node, in ? nullptr : bt->data, in ? bt->data : nullptr, in ? bt->len : 0);
}

int doSimple(const char* node, uint32_t kind, const unsigned int* arg)
{
    if (kind != Reset && !arg) {
        errno = EFAULT;
        return -1;
    }
    Request rq{};
    rq.kind = kind;
    rq.ep = arg ? *arg : 0;
    return exchange(rq, node, nullptr, nullptr, 0);
}

int doIoctl(const char* node, struct usbdevfs_ioctl* io)
{
    if (!io) {
        errno = EFAULT;
        return -1;
    }
    Request rq{};
    rq.kind = Ioctl;
    rq.ep = static_cast<uint32_t>(io->ifno);
    rq.ioctlCode = static_cast<uint32_t>(io->ioctl_code);
    return exchange(rq, node, nullptr, nullptr, 0);
}

int dispatch(const char* node, unsigned long request, void* arg)
{
    switch (request) {
    case USBDEVFS_CONTROL:
        return doControl(node, static_cast<struct usbdevfs_ctrltransfer*>(arg));
    case USBDEVFS_BULK:
        return doBulk(node, static_cast<struct usbdevfs_bulktransfer*>(arg));
    case USBDEVFS_CLEAR_HALT:
        return doSimple(node, ClearHalt, static_cast<unsigned int*>(arg));
    case USBDEVFS_RESETEP:
        return doSimple(node, ResetEp, static_cast<unsigned int*>(arg));
    case USBDEVFS_RESET:
        return doSimple(node, Reset, nullptr);
    case USBDEVFS_CLAIMINTERFACE:
        return doSimple(node, Claim, static_cast<unsigned int*>(arg));
    case USBDEVFS_RELEASEINTERFACE:
        return doSimple(node, Release, static_cast<unsigned int*>(arg));
    case USBDEVFS_IOCTL:
        return doIoctl(node, static_cast<struct usbdevfs_ioctl*>(arg));
    default: {
        Request rq{};
        rq.kind = Other;
        rq.ioctlCode = static_cast<uint32_t>(request);
        return exchange(rq, node, nullptr, nullptr, 0);
    }
    }
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*); // every ioctl passes one word; unused ones are ignored
    va_end(ap);

    char node[4096];
    if (((request >> 8) & 0xff) == 'U' && isUsbfsNode(fd, node, sizeof node)) {
        int saved = errno;
        int r = dispatch(node, request, arg);
        if (r >= 0)
            errno = saved;
        return r;
    }
    IoctlFn real = realIoctl();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}
