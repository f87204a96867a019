/*
 * The scanners: the configuration that says which to look for, the list
 * front ends see, and opening a handle on one. A USB scanner is listed
 * once however many entries find it; a network scanner when it answers.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend.h"
#include "zarvconf.h"

namespace zarv::sane {

namespace {

using zarv::client::describe;

constexpr const char* kConfigFile = "zarv.conf";
constexpr const char* kNetPrefix = "net:";
constexpr milliseconds kConnectWait{5000};

struct DeviceEntry {
    std::string name, vendor, model, type;
};

Config s_config;
std::vector<DeviceEntry> s_entries;
std::vector<SANE_Device> s_devices;
std::vector<const SANE_Device*> s_deviceList;

} // namespace

void loadConfig()
{
    s_config = Config{};
    for (const auto& dir : configDirs(std::getenv("SANE_CONFIG_DIR"))) {
        std::string path = dir + "/" + kConfigFile;
        std::ifstream in(path);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        s_config = parseConfig(text.str());
        dbg(2, "config %s: %zu USB entries, %zu network scanners", path.c_str(), s_config.usb.size(),
            s_config.net.size());
        for (const auto& p : s_config.problems)
            dbg(1, "config %s: %s: skipped", path.c_str(), p.c_str());
        return;
    }
    dbg(1, "no %s found; no scanners are configured", kConfigFile);
}

namespace {

Client* connectDaemon(std::unique_ptr<Client>& holder)
{
    auto c = Client::connect(kConnectWait);
    if (!c) {
        dbg(1, "cannot reach the scan daemon on 127.0.0.1:55200: %s", describe(c.error()).c_str());
        return nullptr;
    }
    holder = std::make_unique<Client>(std::move(c).value());
    return holder.get();
}

// Every scanner that USB entry `e` finds, each name once.
void listUsb(Client& c, const UsbEntry& e)
{
    auto found = c.findDevices(e.vid, e.pid, e.matchPid);
    if (!found) {
        dbg(1, "find %04x: %s", e.vid, describe(found.error()).c_str());
        return;
    }
    dbg(2, "find %04x:%04x: %d scanner(s)", e.vid, e.pid, found->count);
    for (const auto& d : found->devices) {
        std::string name = usbName(d.vid, d.pid, d.serial);
        bool seen = std::any_of(s_entries.begin(), s_entries.end(), [&](const DeviceEntry& x) { return x.name == name; });
        if (!seen)
            s_entries.push_back({name, d.manufacturer.empty() ? "Kelmot" : d.manufacturer,
                                 d.product.empty() ? "USB scanner" : d.product, "flatbed scanner"});
        (void)c.closeDevice(d.fd);
    }
}

// A configured network scanner is listed when it answers the capabilities
// query through the daemon.
void listNetwork(Client& c, const std::string& ip)
{
    auto caps = c.networkCapabilities(zarv::client::scannerSocket(ip));
    if (!caps) {
        dbg(1, "network scanner %s: %s", ip.c_str(), describe(caps.error()).c_str());
        return;
    }
    if (caps->result != SANE_STATUS_GOOD) {
        dbg(1, "network scanner %s: %s", ip.c_str(), sane_strstatus(toSane(caps->result)));
        return;
    }
    dbg(2, "network scanner %s: %u to %u dpi", ip.c_str(), caps->devPro.minres, caps->devPro.maxres);
    s_entries.push_back({std::string(kNetPrefix) + ip, "Kelmot", "network scanner", "flatbed scanner"});
}

SANE_Status openNetwork(const std::string& ip, std::unique_ptr<Scanner>& s)
{
    if (std::find(s_config.net.begin(), s_config.net.end(), ip) == s_config.net.end()) {
        dbg(1, "open %s: not a configured network scanner", s->name.c_str());
        return SANE_STATUS_INVAL;
    }
    s->kind = &kNetworkScanner;
    s->netAddress = ip;
    if (!connectDaemon(s->client))
        return SANE_STATUS_IO_ERROR;
    auto caps = s->client->networkCapabilities(zarv::client::scannerSocket(ip));
    if (!caps)
        return SANE_STATUS_IO_ERROR;
    if (caps->result != SANE_STATUS_GOOD)
        return toSane(caps->result);
    dbg(2, "open %s", s->name.c_str());
    return SANE_STATUS_GOOD;
}

// The daemon's handle of the scanner with the name's serial number; the
// handles of the other scanners it finds are closed.
SANE_Status findUsb(Scanner& s, const UsbName& un)
{
    auto found = s.client->findDevices(un.vid, un.pid, true);
    if (!found) {
        dbg(1, "find: %s", describe(found.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    for (const auto& d : found->devices) {
        if (s.devfd < 0 && d.serial == un.serial)
            s.devfd = d.fd;
        else
            (void)s.client->closeDevice(d.fd);
    }
    if (s.devfd < 0) {
        dbg(1, "open %s: the daemon finds no such scanner", s.name.c_str());
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status openUsb(const UsbName& un, std::unique_ptr<Scanner>& s)
{
    s->kind = &kUsbScanner;
    if (!connectDaemon(s->client))
        return SANE_STATUS_IO_ERROR;
    SANE_Status st = findUsb(*s, un);
    if (st != SANE_STATUS_GOOD)
        return st;
    auto o = s->client->openDevice(s->devfd);
    if (!o) {
        dbg(1, "open device: %s", describe(o.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (*o != SANE_STATUS_GOOD) {
        dbg(1, "open device: %s", sane_strstatus(toSane(*o)));
        (void)s->client->closeDevice(s->devfd);
        return toSane(*o);
    }
    dbg(2, "open %s: handle %d", s->name.c_str(), s->devfd);
    return SANE_STATUS_GOOD;
}

} // namespace

namespace {

void clearList()
{
    s_deviceList.clear();
    s_devices.clear();
    s_entries.clear();
}

} // namespace

void forgetDevices()
{
    clearList();
    s_config = Config{};
}

const SANE_Device** listDevices()
{
    clearList();
    std::unique_ptr<Client> holder;
    Client* c = (s_config.usb.empty() && s_config.net.empty()) ? nullptr : connectDaemon(holder);
    if (c) {
        for (const auto& e : s_config.usb)
            listUsb(*c, e);
        for (const auto& ip : s_config.net)
            listNetwork(*c, ip);
    }
    for (const auto& e : s_entries)
        s_devices.push_back({e.name.c_str(), e.vendor.c_str(), e.model.c_str(), e.type.c_str()});
    for (const auto& d : s_devices)
        s_deviceList.push_back(&d);
    s_deviceList.push_back(nullptr);
    return s_deviceList.data();
}

SANE_Status openScanner(const char* name, std::unique_ptr<Scanner>& out)
{
    std::string wanted = name ? name : "";
    if (wanted.empty()) {
        const SANE_Device** list = listDevices();
        if (!list[0])
            return SANE_STATUS_INVAL;
        wanted = list[0]->name;
    }
    std::string bare = withoutBackendPrefix(wanted);
    auto s = std::make_unique<Scanner>();
    SANE_Status st;
    if (bare.compare(0, std::strlen(kNetPrefix), kNetPrefix) == 0) {
        s->name = bare;
        st = openNetwork(bare.substr(std::strlen(kNetPrefix)), s);
    } else {
        UsbName un;
        if (!parseUsbName(wanted, un)) {
            dbg(1, "open %s: no such scanner name", wanted.c_str());
            return SANE_STATUS_INVAL;
        }
        s->name = wanted;
        st = openUsb(un, s);
    }
    if (st == SANE_STATUS_GOOD)
        out = std::move(s);
    return st;
}

} // namespace zarv::sane
