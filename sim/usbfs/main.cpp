/*
 * zarv-usbsim: the simulated USB bus as a program of its own, for the demo
 * and the benches. It creates the device nodes, serves the ioctl bridge on
 * the socket until SIGTERM or SIGINT, and prints "ready" once it serves.
 *
 * usage: zarv-usbsim [--socket PATH] [--root DIR] --device BUS:ADDR:VID:PID:MANUFACTURER:PRODUCT:SERIAL
 *                    [--device ...] [--pages N] [--jpeg] [--size WxH] [--payload BYTES]
 *                    [--record-delay MS]
 * VID and PID are hexadecimal; the texts are UTF-8 and may be empty.
 * The signals are blocked in every thread and taken with sigwait, so the
 * bus threads never run a handler.
 */
#include "usbsim.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: zarv-usbsim [--socket PATH] [--root DIR]"
    " --device BUS:ADDR:VID:PID:MANUFACTURER:PRODUCT:SERIAL [--device ...]\n"
    "                   [--pages N] [--jpeg] [--size WxH] [--payload BYTES] [--record-delay MS]\n";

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

struct Options {
    std::string socket = usbsim::kDefaultSocket;
    std::string root = "/dev/bus/usb";
    std::vector<usbsim::DeviceConfig> devices;
    int pages = 1, width = 320, height = 240;
    bool jpeg = false;
    long payload = 4096, recordDelayMs = 0;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--jpeg") {
            o.jpeg = true;
        } else if (!hasValue) {
            return false;
        } else if (a == "--socket") {
            o.socket = argv[++i];
        } else if (a == "--root") {
            o.root = argv[++i];
        } else if (a == "--device") {
            usbsim::DeviceConfig config;
            if (!parseDevice(argv[++i], config))
                return false;
            o.devices.push_back(config);
        } else if (a == "--pages") {
            o.pages = std::atoi(argv[++i]);
        } else if (a == "--size") {
            if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0)
                return false;
        } else if (a == "--payload") {
            o.payload = std::atol(argv[++i]);
        } else if (a == "--record-delay") {
            o.recordDelayMs = std::atol(argv[++i]);
        } else {
            return false;
        }
    }
    return !o.devices.empty() && o.pages >= 0 && o.payload > 0;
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
        usbsim::ScanJob job = usbsim::makeTestJob(o.pages, o.jpeg, o.width, o.height);
        job.recordPayload = static_cast<size_t>(o.payload);
        job.recordDelay = std::chrono::milliseconds(o.recordDelayMs);
        usbsim::Bus bus(o.socket);
        for (auto& config : o.devices) {
            config.root = o.root;
            usbsim::Device& d = bus.add(config);
            d.setLogging(false); // nobody reads the log of a standalone bus
            d.scanner().setJob(job);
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
