/*
 * Scanner names. A USB scanner is named by its IDs and serial number
 * (usb:VVVV:PPPP:SERIAL), so the name stays the same whichever bus port or
 * handle it has; a network scanner by its address (net:ADDRESS). The dll
 * backend puts "zarv:" in front of the names the backend gives; loaded on
 * its own the backend also takes its names with that prefix.
 */
#include <cstdlib>
#include <cstring>

#include "backend.h"

namespace zarv::sane {

namespace {

constexpr const char* kBackendPrefix = "zarv:";
constexpr char kOrderMark = '#';

} // namespace

std::string usbName(int vid, int pid, const std::string& serial, int nth)
{
    using zarv::client::hex4;
    std::string name = "usb:" + hex4(vid) + ":" + hex4(pid) + ":" + serial;
    if (nth > 0)
        name += kOrderMark + std::to_string(nth + 1);
    return name;
}

std::string withoutBackendPrefix(std::string name)
{
    if (name.compare(0, std::strlen(kBackendPrefix), kBackendPrefix) == 0)
        name.erase(0, std::strlen(kBackendPrefix));
    return name;
}

bool parseUsbName(std::string name, UsbName& out)
{
    name = withoutBackendPrefix(name);
    const std::string prefix = "usb:";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = name.substr(prefix.size());
    if (rest.size() < 10 || rest[4] != ':' || rest[9] != ':')
        return false;
    char* end = nullptr;
    std::string v = rest.substr(0, 4), p = rest.substr(5, 4);
    out.vid = static_cast<int>(std::strtol(v.c_str(), &end, 16));
    if (*end)
        return false;
    out.pid = static_cast<int>(std::strtol(p.c_str(), &end, 16));
    if (*end)
        return false;
    out.serial = rest.substr(10);
    out.nth = 0;
    size_t mark = out.serial.rfind(kOrderMark);
    if (mark != std::string::npos && mark + 1 < out.serial.size() && out.serial.size() - mark <= 4) {
        long n = std::strtol(out.serial.c_str() + mark + 1, &end, 10);
        if (!*end && n >= 2) {
            out.nth = static_cast<int>(n - 1);
            out.serial.erase(mark);
        }
    }
    return true;
}

} // namespace zarv::sane
