/*
 * Scanner names. A USB scanner is named by its IDs and serial number
 * (usb:VVVV:PPPP:SERIAL), so the name stays the same whichever bus port or
 * handle it has; a network scanner by its address (net:ADDRESS). The dll
 * backend puts "zarv:" in front of the names the backend gives; loaded on
 * its own the backend also takes its names with that prefix.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"

namespace zarv::sane {

namespace {

constexpr const char* kBackendPrefix = "zarv:";

std::string hex4(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xffff);
    return b;
}

} // namespace

std::string usbName(int vid, int pid, const std::string& serial)
{
    return "usb:" + hex4(vid) + ":" + hex4(pid) + ":" + serial;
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
    return true;
}

} // namespace zarv::sane
