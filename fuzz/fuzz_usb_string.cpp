// String descriptor conversion: the device's answers to the language list
// request and to the string request, into a text buffer of any size.
//
// Input: one byte for the size of the text buffer (0 to 255), then the two
// answers, each a 16-bit length and its bytes (0xFFFF: the transfer fails).
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fakeusb.h"
#include "input.h"
#include "zarvusb.h"

namespace {

constexpr uint16_t FAILED_TRANSFER = 0xFFFF;

fakeusb::Answer answer(fuzzin::Reader& in)
{
    fakeusb::Answer a;
    uint16_t len = in.u16();
    if (len == FAILED_TRANSFER)
        a.fails = true;
    else
        a.bytes = in.take(len);
    return a;
}

int s_fd = -1;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_fd < 0)
        s_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    fuzzin::Reader in(data, size);
    size_t buflen = in.byte();
    fakeusb::Device dev;
    dev.control.push_back(answer(in));
    dev.control.push_back(answer(in));
    fakeusb::attach(&dev, nullptr, s_fd);

    // Exactly the size asked for, so a write past it is caught.
    char* buf = static_cast<char*>(malloc(buflen > 0 ? buflen : 1));
    int n = zarv_get_string_simple(s_fd, 3, buflen > 0 ? buf : nullptr, buflen);
    if (n >= 0) {
        FUZZ_CHECK(static_cast<size_t>(n) < buflen);
        FUZZ_CHECK(buf[n] == '\0');
    }
    free(buf);

    // The same answers through the search's conversion into a reply record.
    fakeusb::Device again;
    fuzzin::Reader replay(data, size);
    replay.byte(); /* the buffer size: the record's fields have their own */
    again.control.push_back(answer(replay));
    again.control.push_back(answer(replay));
    fakeusb::attach(&again, nullptr, s_fd);
    usb_device_descriptor desc;
    memset(&desc, 0, sizeof(desc));
    desc.iSerialNumber = 3;
    USBFindDevRes res = converToDevRes(s_fd, desc);
    FUZZ_CHECK(strnlen(res.SerialNumber, sizeof(res.SerialNumber)) < sizeof(res.SerialNumber));
    fakeusb::detach();
    return 0;
}
