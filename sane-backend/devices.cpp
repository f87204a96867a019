/*
 * The scanners: the configuration that says which to look for, the list
 * front ends see, and opening a handle on one. A USB scanner is listed
 * once however many entries find it; a network scanner when it answers.
 *
 * Every SANE front end on the machine lists scanners, often at its start,
 * so listing is bounded as a whole: the daemon is asked once, never waited
 * for when nobody listens, and the network scanners are asked at the same
 * time, each on a connection of its own (the daemon serves a connection's
 * commands one after another); whatever has not answered by the deadline
 * is left out of the list. Opening has a bound of its own, and the job's
 * exchanges get theirs once the handle is open.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "backend.h"
#include "zarvconf.h"

namespace zarv::sane {

namespace {

using zarv::client::describe;

constexpr const char* kConfigFile = "zarv.conf";
constexpr const char* kNetPrefix = "net:";
// The daemon runs on this host: it takes a connection at once or not at all.
constexpr milliseconds kConnectWait{1000};
constexpr milliseconds kListWait{5000}; // sane_get_devices, whatever the configuration holds
// Opening: the find and open of a USB scanner, or a network scanner's
// capabilities (the daemon's own exchange takes up to 5 s to connect and
// 5 s per receive).
constexpr milliseconds kOpenWait{15000};
// A command of an open handle: the scanner's first answer may take 15 s,
// and a stale message before it is passed over. A reply that came after
// the wait would put the connection out of step, so this is not shorter.
constexpr milliseconds kReplyWait{30000};
// One record reply of a job: a scanner warming up sends its first one late.
constexpr milliseconds kRecordWait{60000};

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

milliseconds left(Clock::time_point deadline)
{
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
}

// The next exchange of `c` ends by the deadline at the latest.
Client& within(Client& c, Clock::time_point deadline)
{
    milliseconds l = left(deadline);
    c.timeouts().reply = c.timeouts().network = l;
    return c;
}

// A connection to the daemon, never retried: a refused connection means no
// daemon runs, and waiting for one would hold every front end that lists.
std::unique_ptr<Client> connectDaemon(Clock::time_point deadline)
{
    auto c = Client::connectOnce(std::min(kConnectWait, left(deadline)));
    if (!c) {
        dbg(1, "cannot reach the scan daemon on 127.0.0.1:55200: %s", describe(c.error()).c_str());
        return nullptr;
    }
    return std::make_unique<Client>(std::move(c).value());
}

// Every scanner that USB entry `e` finds, each name once. Scanners of one
// model with one serial number (or none) are told apart by their order.
void listUsb(Client& c, const UsbEntry& e, Clock::time_point deadline, std::vector<DeviceEntry>& out)
{
    auto found = within(c, deadline).findDevices(e.vid, e.pid, e.matchPid);
    if (!found) {
        dbg(1, "find %04x: %s", e.vid, describe(found.error()).c_str());
        return;
    }
    dbg(2, "find %04x:%04x: %d scanner(s)", e.vid, e.pid, found->count);
    std::vector<std::string> plain; // names before the order is added
    for (const auto& d : found->devices) {
        std::string base = usbName(d.vid, d.pid, d.serial);
        int nth = static_cast<int>(std::count(plain.begin(), plain.end(), base));
        plain.push_back(base);
        std::string name = usbName(d.vid, d.pid, d.serial, nth);
        bool seen = std::any_of(out.begin(), out.end(), [&](const DeviceEntry& x) { return x.name == name; });
        if (!seen)
            out.push_back({name, d.manufacturer.empty() ? "Kelmot" : d.manufacturer,
                           d.product.empty() ? "USB scanner" : d.product, "flatbed scanner"});
    }
    for (const auto& d : found->devices)
        (void)within(c, deadline).closeDevice(d.fd);
}

void listAllUsb(Clock::time_point deadline, std::vector<DeviceEntry>& out)
{
    auto c = connectDaemon(deadline);
    if (!c)
        return;
    for (const auto& e : s_config.usb)
        listUsb(*c, e, deadline, out);
}

// A configured network scanner is listed when it answers the capabilities
// query through the daemon.
void listNetwork(const std::string& ip, Clock::time_point deadline, std::vector<DeviceEntry>& out)
{
    auto c = connectDaemon(deadline);
    if (!c)
        return;
    auto caps = within(*c, deadline).networkCapabilities(zarv::client::scannerSocket(ip));
    if (!caps) {
        dbg(1, "network scanner %s: %s", ip.c_str(), describe(caps.error()).c_str());
        return;
    }
    if (caps->result != SANE_STATUS_GOOD) {
        dbg(1, "network scanner %s: %s", ip.c_str(), sane_strstatus(toSane(caps->result)));
        return;
    }
    dbg(2, "network scanner %s: %u to %u dpi", ip.c_str(), caps->devPro.minres, caps->devPro.maxres);
    out.push_back({std::string(kNetPrefix) + ip, "Kelmot", "network scanner", "flatbed scanner"});
}

// Asks for every configured scanner at once; the list in configuration
// order of what answered by the deadline.
std::vector<DeviceEntry> scanForDevices()
{
    if (s_config.usb.empty() && s_config.net.empty())
        return {};
    auto deadline = Clock::now() + kListWait;
    std::vector<std::vector<DeviceEntry>> found(1 + s_config.net.size());
    std::vector<std::thread> askers;
    auto ask = [&](std::function<void()> job) {
        try {
            askers.emplace_back(job);
        } catch (const std::system_error&) {
            job(); // no thread to be had: asked here, still within the deadline
        }
    };
    ask([&] { listAllUsb(deadline, found[0]); });
    for (size_t i = 0; i < s_config.net.size(); ++i)
        ask([&, i] { listNetwork(s_config.net[i], deadline, found[i + 1]); });
    for (auto& t : askers)
        t.join(); // each ends by the deadline: every wait in it does
    std::vector<DeviceEntry> all;
    for (auto& f : found)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

// The bounds of a handle's exchanges once it is open. A network scanner's
// commands keep the client library's bound, which covers the daemon's own
// exchange with the scanner.
void boundJobExchanges(Client& c)
{
    c.timeouts() = zarv::client::Timeouts{};
    c.timeouts().reply = kReplyWait;
    c.timeouts().record = kRecordWait;
}

SANE_Status openNetwork(const std::string& ip, std::unique_ptr<Scanner>& s, Clock::time_point deadline)
{
    if (std::find(s_config.net.begin(), s_config.net.end(), ip) == s_config.net.end()) {
        dbg(1, "open %s: not a configured network scanner", s->name.c_str());
        return SANE_STATUS_INVAL;
    }
    s->kind = &kNetworkScanner;
    s->netAddress = ip;
    s->client = connectDaemon(deadline);
    if (!s->client)
        return SANE_STATUS_IO_ERROR;
    auto caps = within(*s->client, deadline).networkCapabilities(zarv::client::scannerSocket(ip));
    if (!caps) {
        dbg(1, "open %s: %s", s->name.c_str(), describe(caps.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (caps->result != SANE_STATUS_GOOD)
        return toSane(caps->result);
    s->options.adopt(networkFeatures(caps->devPro));
    dbg(2, "open %s", s->name.c_str());
    return SANE_STATUS_GOOD;
}

// The daemon's handle of the scanner the name names; the handles of the
// other scanners it finds are closed.
SANE_Status findUsb(Scanner& s, const UsbName& un, Clock::time_point deadline)
{
    auto found = within(*s.client, deadline).findDevices(un.vid, un.pid, true);
    if (!found) {
        dbg(1, "find: %s", describe(found.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    int seen = 0;
    for (const auto& d : found->devices) {
        if (s.devfd < 0 && d.serial == un.serial && seen++ == un.nth)
            s.devfd = d.fd;
        else
            (void)within(*s.client, deadline).closeDevice(d.fd);
    }
    if (s.devfd < 0) {
        dbg(1, "open %s: the daemon finds no such scanner", s.name.c_str());
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

// What the scanner says of its sources; a scanner that does not answer
// keeps the options every scanner of the kind has. DEVICE_BUSY: another
// client holds the scanner (a USB scanner serves one at a time).
SANE_Status askUsbFeatures(Scanner& s, Clock::time_point deadline)
{
    auto p = within(*s.client, deadline).deviceProperties(s.devfd);
    if (!p) {
        dbg(1, "device properties: %s", describe(p.error()).c_str());
        return SANE_STATUS_GOOD;
    }
    if (p->result == SANE_STATUS_DEVICE_BUSY) {
        dbg(1, "open %s: another client holds the scanner", s.name.c_str());
        return SANE_STATUS_DEVICE_BUSY;
    }
    if (p->result != SANE_STATUS_GOOD) {
        dbg(1, "device properties: %s", sane_strstatus(toSane(p->result)));
        return SANE_STATUS_GOOD;
    }
    dbg(2, "device properties: sources 0x%02x", unsigned(p->st.sources));
    s.options.adopt(usbFeatures(p->st));
    return SANE_STATUS_GOOD;
}

SANE_Status openUsb(const UsbName& un, std::unique_ptr<Scanner>& s, Clock::time_point deadline)
{
    s->kind = &kUsbScanner;
    s->client = connectDaemon(deadline);
    if (!s->client)
        return SANE_STATUS_IO_ERROR;
    SANE_Status st = findUsb(*s, un, deadline);
    if (st != SANE_STATUS_GOOD)
        return st;
    auto o = within(*s->client, deadline).openDevice(s->devfd);
    if (!o) {
        dbg(1, "open device: %s", describe(o.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (*o != SANE_STATUS_GOOD) {
        dbg(1, "open device: %s", sane_strstatus(toSane(*o)));
        (void)s->client->closeDevice(s->devfd);
        return toSane(*o);
    }
    st = askUsbFeatures(*s, deadline);
    if (st != SANE_STATUS_GOOD) {
        (void)s->client->closeDevice(s->devfd);
        return st;
    }
    dbg(2, "open %s: handle %d", s->name.c_str(), s->devfd);
    return SANE_STATUS_GOOD;
}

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
    s_entries = scanForDevices();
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
        // The first scanner of the list the front end holds, or of a new
        // one; the front end's list stays as it is.
        std::vector<DeviceEntry> listed = s_entries.empty() ? scanForDevices() : s_entries;
        if (listed.empty())
            return SANE_STATUS_INVAL;
        wanted = listed[0].name;
    }
    auto deadline = Clock::now() + kOpenWait;
    std::string bare = withoutBackendPrefix(wanted);
    auto s = std::make_unique<Scanner>();
    SANE_Status st;
    if (bare.compare(0, std::strlen(kNetPrefix), kNetPrefix) == 0) {
        s->name = bare;
        st = openNetwork(bare.substr(std::strlen(kNetPrefix)), s, deadline);
    } else {
        UsbName un;
        if (!parseUsbName(wanted, un)) {
            dbg(1, "open %s: no such scanner name", wanted.c_str());
            return SANE_STATUS_INVAL;
        }
        s->name = bare;
        st = openUsb(un, s, deadline);
    }
    if (st != SANE_STATUS_GOOD)
        return st;
    boundJobExchanges(*s->client);
    out = std::move(s);
    return SANE_STATUS_GOOD;
}

} // namespace zarv::sane
