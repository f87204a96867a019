// Scanner answers and scan records as the USB layer reads them from the
// device: the record reader of a job's data process, or the answer of one
// scanner command, in either device variant.
//
// Input: one byte (bit 0: the KW variant; the rest picks the reader: 0 the
// record loop, 1 to 7 a command), then the device's IN transfers, each a
// 16-bit length and its bytes (0xFFFF: the transfer fails with the device
// still there, 0xFFFE: the device is gone).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fakeusb.h"
#include "input.h"
#include "scancommand.h"
#include "zarvusb.h"

namespace {

constexpr uint16_t FAILED_TRANSFER = 0xFFFF;
constexpr uint16_t DEVICE_GONE = 0xFFFE;
constexpr int COMMAND_COUNT = 7;
constexpr int MAX_RECORDS = 4096;

fakeusb::Answer languageList()
{
    fakeusb::Answer a;
    a.bytes = {4, 3, 0x09, 0x04};
    return a;
}

void readAnswers(fuzzin::Reader& in, fakeusb::Device& dev)
{
    while (!in.empty()) {
        fakeusb::Answer a;
        uint16_t len = in.u16();
        if (len == FAILED_TRANSFER)
            a.fails = true;
        else if (len == DEVICE_GONE)
            a.gone = true;
        else
            a.bytes = in.take(len);
        dev.in.push_back(std::move(a));
    }
}

// As the data process does: records until one ends the job or fails.
void recordLoop(int fd, const fakeusb::Device& dev)
{
    unsigned char* buf = nullptr;
    unsigned short bufSize = 0;
    ScanStatus status = SCAN_STATUS_OPERATION_CONTINUOUS;
    for (int i = 0; i < MAX_RECORDS && !dev.in.empty(); i++) {
        unsigned short readSize = 0;
        int st = ScanRecord(fd, &status, &buf, &bufSize, &readSize);
        FUZZ_CHECK(fuzzin::knownStatus(st));
        FUZZ_CHECK(readSize <= bufSize);
        if (readSize > 0) {
            volatile unsigned char last = buf[readSize - 1]; /* the page data is all there */
            (void)last;
        }
        if (st != SANE_STATUS_GOOD)
            break;
    }
    free(buf);
}

int command(int fd, int which)
{
    ResScanDeviceProperties props;
    ADFStatus adf = static_cast<ADFStatus>(0);
    SettingInfo info;
    memset(&info, 0, sizeof(info));
    switch (which) {
    case 1:
        return ScanStart(fd);
    case 2:
        return ScanDeviceProperties(fd, &props);
    case 3:
        return ScanADFStatus(fd, &adf);
    case 4:
        return ScanLock(fd, &info);
    case 5:
        return ScanUnlock(fd);
    case 6:
        return ScanGetScanSizes(fd);
    default:
        return ScanPowerOn(fd);
    }
}

int s_fd = -1;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_fd < 0) {
        fuzzin::requireSandbox();
        s_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    fuzzin::Reader in(data, size);
    uint8_t mode = in.byte();
    bool kw = (mode & 1) != 0;
    int which = (mode >> 1) % (COMMAND_COUNT + 1);

    fakeusb::Device dev;
    dev.controlDefault = [](uint16_t) { return languageList(); };
    readAnswers(in, dev);
    fakeusb::attach(&dev, nullptr, s_fd);
    fuzzin::setMarker(kw); /* every exchange and record read asks for it */

    if (which == 0) {
        recordLoop(s_fd, dev);
    } else {
        FUZZ_CHECK(fuzzin::knownStatus(command(s_fd, which)));
    }
    fakeusb::detach();
    return 0;
}
