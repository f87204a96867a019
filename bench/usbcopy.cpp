/*
 * The ceiling of USB spooling: one process, the ioctl bridge preloaded as in
 * the daemon, that starts a scan on one usbfs node and copies the page data
 * of every record into one file, with nothing else around it: no client, no
 * record replies, no second process, no files per page.
 *
 * It makes the bulk reads the daemon makes for a record: one read of up to
 * the response buffer for the record's header and body (the device message
 * ends it), then the page data in reads of the daemon's bulk chunk, each an
 * ioctl of its own, and one write of the record's page data to the file.
 *
 * usage: zarv_bench_usbcopy NODE OUTFILE
 * Prints "bytes NANOSECONDS" (page bytes written, time from the start request
 * to the closed file) on standard output; exit 1 on any failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "commDef.h"
#include "scancommand.h"
#include "usbcommanddef.h"
#include "zarvusb.h"

namespace {

constexpr unsigned int kTimeoutMs = SCAN_RECORD_TIMEOUT_MS;
constexpr int kMaxPageData = 65535 - static_cast<int>(SCAN_RECORD_BODY_LEN);

long long nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int bulk(int fd, unsigned int ep, void* data, int len)
{
    struct usbdevfs_bulktransfer t;
    memset(&t, 0, sizeof t);
    t.ep = ep;
    t.len = static_cast<unsigned int>(len);
    t.timeout = kTimeoutMs;
    t.data = data;
    return ioctl(fd, USBDEVFS_BULK, &t);
}

// `len` bytes of one device message, in chunks; false when it comes up short.
bool readChunked(int fd, unsigned char* buf, int len)
{
    int done = 0;
    while (done < len) {
        int chunk = len - done < ZARV_BULK_CHUNK ? len - done : ZARV_BULK_CHUNK;
        int n = bulk(fd, ZARV_EP_IN, buf + done, chunk);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAll(int fd, const unsigned char* buf, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "zarv_bench_usbcopy: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zarv_bench_usbcopy NODE OUTFILE\n");
        return 2;
    }
    int dev = open(argv[1], O_RDWR | O_CLOEXEC);
    if (dev < 0)
        return fail(argv[1]);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return fail(argv[2]);

    static unsigned char page[kMaxPageData];
    unsigned char head[SCAN_RES_BUF_LEN];
    ReqCommon start;
    memset(&start, 0, sizeof start);
    start.cmdStart = SCAN_CMD_START;
    start.cmdClass = SCAN_CMD_CLASS;
    start.cmdCode = SCAN_CODE_START;
    start.flags = SCAN_REQ_FLAGS;

    long long t0 = nowNs();
    if (bulk(dev, ZARV_EP_OUT, &start, sizeof start) != static_cast<int>(sizeof start))
        return fail("scan start request");
    if (bulk(dev, ZARV_EP_IN, head, sizeof head) < static_cast<int>(sizeof(ResCommon)) ||
        head[offsetof(ResCommon, flags)] != SCAN_ANSWER_GOOD)
        return fail("scan start answer");

    long long bytes = 0;
    for (;;) {
        int n = bulk(dev, ZARV_EP_IN, head, sizeof head);
        if (n < static_cast<int>(SCAN_RECORD_WIRE_LEN) || head[2] != SCAN_CODE_RECORD)
            return fail("record header");
        ResCommon h;
        memcpy(&h, head, sizeof h);
        unsigned char status = head[offsetof(ResScanRecord, status)];
        if (status == SCAN_STATUS_END_OF_DATA)
            break;
        if (status != SCAN_STATUS_OPERATION_CONTINUOUS)
            continue; /* begin of scan or page, end of page */
        int len = h.dataSize - static_cast<int>(SCAN_RECORD_BODY_LEN);
        if (len <= 0 || !readChunked(dev, page, len))
            return fail("page data");
        if (!writeAll(out, page, static_cast<size_t>(len)))
            return fail("write");
        bytes += len;
    }
    if (close(out) != 0)
        return fail("close");
    long long t1 = nowNs();
    close(dev);
    std::printf("%lld %lld\n", bytes, t1 - t0);
    return 0;
}
