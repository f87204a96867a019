/*
 * zarv-usbsim: the simulated USB bus as a program of its own, for the demo
 * and the package test. It creates the device nodes, serves the ioctl bridge
 * on the socket until SIGTERM or SIGINT, and prints "ready" once it serves.
 * Each scanner scans testpage's document as the lock request asks: one
 * sheet on the flatbed, a stack of --sheets in the feeder (both sides with
 * --duplex), on paper of --paper size, a jam at sheet --jam-at if given.
 * These options hold for the --device entries that follow them.
 *
 * usage: zarv-usbsim [--socket PATH] [--root DIR] [--sheets N] [--duplex|--simplex]
 *                    [--paper a4|letter|legal|WxH] [--jam-at K] [--payload BYTES] [--record-delay MS]
 *                    --device BUS:ADDR:VID:PID:MANUFACTURER:PRODUCT:SERIAL [[options] --device ...]
 * VID and PID are hexadecimal; the texts are UTF-8 and may be empty; the
 * paper's WxH is in millimetres.
 * The signals are blocked in every thread and taken with sigwait, so the
 * bus threads never run a handler.
 */
#include "usbsim.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: zarv-usbsim [--socket PATH] [--root DIR] [--sheets N] [--duplex|--simplex]\n"
    "                   [--paper a4|letter|legal|WxH] [--jam-at K] [--payload BYTES] [--record-delay MS]\n"
    "                   --device BUS:ADDR:VID:PID:MANUFACTURER:PRODUCT:SERIAL [[options] --device ...]\n";

std::u16string utf16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra)
            cp = c & (0x3f >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += 1 + extra;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts(1);
    for (char c : s) {
        if (c == sep)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool parseDevice(const std::string& arg, usbsim::DeviceConfig& config)
{
    auto f = split(arg, ':');
    if (f.size() != 7)
        return false;
    char* end;
    config.bus = static_cast<int>(std::strtol(f[0].c_str(), &end, 10));
    config.address = static_cast<int>(std::strtol(f[1].c_str(), &end, 10));
    config.vid = static_cast<uint16_t>(std::strtoul(f[2].c_str(), &end, 16));
    config.pid = static_cast<uint16_t>(std::strtoul(f[3].c_str(), &end, 16));
    config.manufacturer = utf16(f[4]);
    config.product = utf16(f[5]);
    config.serial = utf16(f[6]);
    return config.bus > 0 && config.bus < 1000 && config.address > 0 && config.address < 1000;
}

struct Scanner {
    usbsim::DeviceConfig config;
    usbsim::Document doc;
};

struct Options {
    std::string socket = usbsim::kDefaultSocket;
    std::string root = "/dev/bus/usb";
    std::vector<Scanner> scanners;
};

// A whole decimal number from `min` to `max`, or none.
std::optional<long> number(const char* text, long min, long max)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max)
        return std::nullopt;
    return v;
}

bool parse(int argc, char** argv, Options& o)
{
    usbsim::Document doc; // for the devices that follow
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (int taken = testpage::stackOption(argc, argv, i, doc.stack, "zarv-usbsim")) {
            if (taken < 0)
                return false;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (a == "--socket") {
            o.socket = v;
        } else if (a == "--root") {
            o.root = v;
        } else if (a == "--device") {
            Scanner s{{}, doc};
            if (!parseDevice(v, s.config))
                return false;
            o.scanners.push_back(s);
        } else if (auto n = number(v, 0, 1000000); !n) {
            return false;
        } else if (a == "--payload" && *n >= 1 && *n <= 65535 - 23) {
            doc.recordPayload = static_cast<size_t>(*n);
        } else if (a == "--record-delay") {
            doc.recordDelay = std::chrono::milliseconds(*n);
        } else {
            return false;
        }
    }
    return !o.scanners.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before any bus thread exists
    try {
        usbsim::Bus bus(o.socket);
        for (auto& s : o.scanners) {
            s.config.root = o.root;
            usbsim::Device& d = bus.add(s.config);
            d.setLogging(false); // nobody reads the log of a standalone bus
            d.scanner().loadDocument(s.doc);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarv-usbsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
