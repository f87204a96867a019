/*
 * A black-box random client against the running daemon: seeded rounds of
 * random and mutated command codes and request records, while a steady
 * client beside it keeps running jobs and queries and checks every answer.
 * Afterwards the daemon still serves, has left nothing running, holds the
 * descriptors it started with, and nothing outside the scan directory was
 * created, changed or removed.
 *
 * The random client keeps the command stream in step: each command goes out
 * whole and alone, codes outside the table go out bare (the daemon reads
 * nothing after them), and only the last send of a connection may be
 * anything at all (random bytes, a record cut short, a record with bytes
 * beyond it), since nothing follows it. Out of step, the daemon would read
 * commands out of the middle of others, and a deletion pattern taken from
 * there could remove the steady client's pages, which says nothing about
 * the daemon. Within that frame, a fence keeps the random client off the
 * steady client's scanners and spool files and keeps every path it names
 * inside /opt; the sandbox runs with the host's file system read-only and
 * no network but its loopback, so nothing named can reach beyond it.
 *
 * The seed is printed; ZARV_RANDOM_SEED=N repeats the same requests (up to
 * the process ids in the names of spool files, which the fence fills in).
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "load_support.h"
#include "scan_bed.h"

namespace loadtest {
namespace {

namespace fs = std::filesystem;
using zarv::client::Client;
using zarv::client::describe;
using zarv::client::fieldText;
using zarv::e2e::Daemon;
using zarv::e2e::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 1500;           // commands of the random client, over all its connections
constexpr int kMinSteadyRounds = 3;     // the steady client's rounds while the random one runs
constexpr milliseconds kDrainWait = 5s; // a random connection's replies after its last command
constexpr milliseconds kSettle = 90s;   // twice a scan record's time-out, and more
constexpr milliseconds kWait = 60s;

constexpr uint16_t kSteadyVid = 0x9abc, kSteadyPid = 0x0002;
constexpr uint16_t kRandomVid = 0x1209;
constexpr const char* kSteadyIp = "127.0.0.2";
constexpr const char* kRandomIp = "127.0.0.3";

const std::string kPackage = "/opt/kelmot/kelmot-printer-q227";
const std::string kScanNamed = zarv::e2e::kScanDirAsNamed; // as the daemon spells it
const std::string kScanReal = zarv::e2e::kScanDir;
// The test bed's own corners of /opt: the bus's socket and the daemon's sanitizer logs.
const std::set<std::string> kBedDirs = {"/opt/.zarvsim", "/opt/.zarv-e2e"};

// ---- seeded randomness, the same on every platform ----

class Rng
{
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    { // splitmix64
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
    template <class T> const T& pick(const std::vector<T>& v)
    {
        return v[below(static_cast<uint32_t>(v.size()))];
    }
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(next());
        return b;
    }

private:
    uint64_t s_;
};

uint64_t chooseSeed()
{
    if (const char* e = std::getenv("ZARV_RANDOM_SEED"); e && *e)
        return std::strtoull(e, nullptr, 0);
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ static_cast<uint64_t>(::getpid());
}

// ---- what the random client may name ----

// Paths checked by hand to resolve inside /opt, links in the scan directory
// included; the fence falls back to them.
std::vector<std::string> vettedPaths()
{
    return {kPackage + "/canary.txt",
            kScanNamed + "/../canary.txt",
            kScanNamed + "/./../canary.txt",
            kScanNamed + "/link-to-canary",
            kScanNamed + "/link-to-keep/inner.txt",
            kScanNamed + "/link-to-keep/../canary.txt",
            kScanNamed + "/link-to-empty",
            kScanNamed + "/link-to-empty/",
            kScanNamed + "/../empty",
            kPackage + "/empty",
            kPackage + "/keep/inner.txt",
            kPackage + "/keep",
            kScanNamed,
            kScanNamed + "/",
            kScanNamed + "/.",
            kScanNamed + "/..",
            kScanNamed + "/kw_ctrl.cfg",
            kScanNamed + "/kelmotscandata_",
            "/opt/canary-top.txt",
            "/opt/kelmot",
            kPackage + "/" + std::string(255 - kPackage.size(), 'x')};
}

// The text of a fixed field as the daemon takes it: up to its terminator or its end.
std::string fieldString(const char* f, size_t n)
{
    return std::string(f, strnlen(f, n));
}

bool hasDotDot(const std::string& path)
{
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (path.compare(i, j - i, "..") == 0)
            return true;
        i = j + 1;
    }
    return false;
}

struct Fence {
    pid_t steadyPid = 0; // the steady client's connection process
    pid_t randomPid = 0; // the random client's current one (0: not known yet)
    in_addr_t steadyAddr = inet_addr(kSteadyIp);
    std::vector<std::string> vetted = vettedPaths();

    // Would deleting the paths that contain `pattern` take a steady spool file?
    bool matchesSteady(const std::string& pattern) const
    {
        if (pattern.empty())
            return false;
        std::string stem = kScanNamed + "/kelmotscandata_" + std::to_string(steadyPid) + "_";
        for (int job = 0; job < 200; ++job)
            for (int page = 0; page < 4; ++page)
                if ((stem + std::to_string(job) + "_" + std::to_string(page) + ".tmp").find(pattern) !=
                    std::string::npos)
                    return true;
        return false;
    }

    void vid(int& v) const
    {
        if ((v & 0xffff) == kSteadyVid)
            v = kRandomVid;
    }

    // The steady scanner's address, however spelled, becomes the random one's.
    void address(ZarvSocket& s) const
    {
        std::string text = fieldString(s.szScannerIP, sizeof s.szScannerIP);
        if (inet_addr(text.c_str()) == steadyAddr)
            zarv::client::copyText(s.szScannerIP, kRandomIp);
    }

    // A deletion path: inside /opt, never above it, never a steady page.
    template <size_t N> void path(char (&field)[N], Rng& rng) const
    {
        std::string text = fieldString(field, sizeof field);
        bool vettedText = std::find(vetted.begin(), vetted.end(), text) != vetted.end();
        bool inside = text.rfind("/opt/", 0) == 0 && !hasDotDot(text);
        std::string base = text.substr(text.rfind('/') + 1);
        bool steady = base.rfind("kelmotscandata_" + std::to_string(steadyPid) + "_", 0) == 0;
        std::string safe = rng.pick(vetted); // drawn either way: the stream stays the seed's
        if ((vettedText || inside) && !steady)
            return;
        std::memset(field, 0, sizeof field);
        std::memcpy(field, safe.data(), std::min(safe.size(), sizeof field));
    }

    // A deletion pattern (matched inside the scan directory only) that takes
    // no steady page; pinned to the random client's own jobs when it would.
    template <size_t N> void pattern(char (&field)[N]) const
    {
        if (!matchesSteady(fieldString(field, sizeof field)))
            return;
        std::string own = randomPid > 0 ? "kelmotscandata_" + std::to_string(randomPid) + "_" : "";
        zarv::client::copyText(field, own);
    }
};

// ---- the random client's commands ----

// Descriptor numbers: most often those that a connection process gives its
// device handles (3 and from 5 on, beside the connection at 4), else any.
std::vector<int> handlePool(Rng& rng)
{
    if (rng.chance(60))
        return {3, 5, 6, 7, 8, 9};
    return {-1, 0, 1, 2, 4, 10, 11, 12, 900, INT_MAX, INT_MIN, static_cast<int>(rng.next())};
}

ZarvSocket randomSocket(Rng& rng)
{
    static const std::vector<std::string> ips = {
        kRandomIp,         kRandomIp,     "127.0.0.4", "127.0.0.1", "0.0.0.0",    "10.1.2.3",   "192.168.0.1",
        "255.255.255.255", "8.8.8.8",     "",          "127.3",     "0x7f000003", "2130706435", "::1",
        "localhost",       "127.0.0.300", "1.2.3.4.5"};
    ZarvSocket s;
    std::memset(&s, 0, sizeof s);
    s.tcpFromScanner = rng.pick(handlePool(rng));
    if (rng.chance(10)) {
        Bytes b = rng.bytes(sizeof s.szScannerIP); // no terminator, as likely as not
        std::memcpy(s.szScannerIP, b.data(), b.size());
    } else {
        zarv::client::copyText(s.szScannerIP, rng.pick(ips));
    }
    return s;
}

SettingInfo randomSettings(Rng& rng)
{
    SettingInfo info;
    if (rng.chance(30)) {
        Bytes b = rng.bytes(sizeof info);
        std::memcpy(&info, b.data(), sizeof info);
        return info;
    }
    zarv::client::ScanSettings s;
    s.bitDepth = static_cast<unsigned char>(rng.pick(std::vector<int>{1, 8, 24, 0, 255}));
    s.compression = static_cast<CompressionType>(rng.below(4));
    s.feeder = rng.chance(50);
    s.multiPage = rng.chance(50);
    s.xResolution = s.yResolution =
        static_cast<unsigned short>(rng.pick(std::vector<int>{0, 75, 300, 1200, 65535}));
    if (rng.chance(20))
        s.width = s.height = UINT_MAX;
    return zarv::client::toSettingInfo(s);
}

std::string randomPath(Rng& rng, const Fence& fence)
{
    std::string p = rng.pick(fence.vetted);
    bool own = rng.chance(40);
    uint32_t job = rng.below(8), page = rng.below(3);
    if (own && fence.randomPid > 0)
        p = kScanNamed + "/kelmotscandata_" + std::to_string(fence.randomPid) + "_" + std::to_string(job) +
            "_" + std::to_string(page) + ".tmp";
    if (rng.chance(30)) { // mutate: cut, append, or replace a character
        static const std::string chars = "abcxyz./_-0123456789";
        switch (rng.below(3)) {
        case 0:
            p.resize(rng.below(static_cast<uint32_t>(p.size() + 1)));
            break;
        case 1:
            p += chars[rng.below(static_cast<uint32_t>(chars.size()))];
            break;
        default:
            if (!p.empty())
                p[rng.below(static_cast<uint32_t>(p.size()))] =
                    chars[rng.below(static_cast<uint32_t>(chars.size()))];
        }
    }
    return p;
}

template <class Req> Bytes recordBytes(const Req& r)
{
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// The request record of `code`, randomised within its layout.
Bytes randomRecord(uint32_t code, Rng& rng, const Fence& fence)
{
    switch (code) {
    case USB_FIND_DEV: {
        USBFindDevReq r{};
        r.vid = rng.chance(70) ? kRandomVid : static_cast<int>(rng.next());
        r.pid = rng.chance(70) ? static_cast<int>(1 + rng.below(2)) : static_cast<int>(rng.next());
        r.compareWithPID = rng.chance(50);
        return recordBytes(r);
    }
    case USB_CLEAR_DEV:
    case USB_RESET_DEVEP: {
        USBClearDevEpReq r{};
        r.devfd = rng.pick(handlePool(rng));
        r.ep =
            rng.pick(std::vector<unsigned>{0x02, 0x82, 0x81, 0x00, 0xff, static_cast<unsigned>(rng.next())});
        return recordBytes(r);
    }
    case USB_SCAN_ABORT: {
        USBScanAbortReq r{};
        r.devfd = rng.pick(handlePool(rng));
        zarv::client::copyText(r.fileName, randomPath(rng, fence));
        return recordBytes(r);
    }
    case USB_SCAN_LOCK: {
        USBScanLockReq r{};
        r.devfd = rng.pick(handlePool(rng));
        r.info = randomSettings(rng);
        return recordBytes(r);
    }
    case USB_REOPEN_DEV: {
        USBReopenDevReq r{};
        r.devfd = rng.pick(handlePool(rng));
        r.vid = rng.chance(80) ? kRandomVid : static_cast<int>(rng.next());
        r.pid = static_cast<int>(1 + rng.below(3));
        zarv::client::copyText(r.SerialNumber,
                               rng.pick(std::vector<std::string>{"RANDOM1", "RANDOM2", "", "STEADY"}));
        return recordBytes(r);
    }
    case TCP_SEND_OSL: {
        TCPOSLReq r{};
        r.socket = randomSocket(rng);
        r.type = static_cast<OSL_CMD_TYPE>(rng.chance(80) ? rng.below(3) : rng.next());
        return recordBytes(r);
    }
    case TCP_SCAN_START: {
        TCPScanStartReq r{};
        r.socket = randomSocket(rng);
        r.info = randomSettings(rng);
        return recordBytes(r);
    }
    case TCP_SCAN_ABORT: {
        TCPScanAbortReq r{};
        r.socket = randomSocket(rng);
        zarv::client::copyText(r.fileName, randomPath(rng, fence));
        return recordBytes(r);
    }
    case TCP_SCAN_ADFST:
    case TCP_SCAN_DEVPROPERTIES: {
        TCPCommonReq r{};
        r.socket = randomSocket(rng);
        return recordBytes(r);
    }
    case CMD_DELETE_FILE: {
        CmdDeleteFileReq r{};
        zarv::client::copyText(r.fileName, randomPath(rng, fence));
        return recordBytes(r);
    }
    default: { // the commands that name a device handle alone
        USBCommonReq r{};
        r.devfd = rng.pick(handlePool(rng));
        return recordBytes(r);
    }
    }
}

void flipBytes(Bytes& rec, Rng& rng)
{
    int flips = 1 + static_cast<int>(rng.below(3));
    for (int i = 0; i < flips; ++i)
        rec[rng.below(static_cast<uint32_t>(rec.size()))] ^= static_cast<uint8_t>(1 + rng.below(255));
}

template <class Req, class F> void fenceAs(Bytes& rec, F&& fix)
{
    Req r;
    std::memcpy(&r, rec.data(), sizeof r);
    fix(r);
    std::memcpy(rec.data(), &r, sizeof r);
}

// Applies the fence to a whole record of `code`, by its layout.
void applyFence(uint32_t code, Bytes& rec, Rng& rng, const Fence& fence)
{
    switch (code) {
    case USB_FIND_DEV:
        fenceAs<USBFindDevReq>(rec, [&](auto& r) { fence.vid(r.vid); });
        break;
    case USB_REOPEN_DEV:
        fenceAs<USBReopenDevReq>(rec, [&](auto& r) { fence.vid(r.vid); });
        break;
    case USB_SCAN_ABORT:
        fenceAs<USBScanAbortReq>(rec, [&](auto& r) { fence.pattern(r.fileName); });
        break;
    case TCP_SEND_OSL:
        fenceAs<TCPOSLReq>(rec, [&](auto& r) { fence.address(r.socket); });
        break;
    case TCP_SCAN_START:
        fenceAs<TCPScanStartReq>(rec, [&](auto& r) { fence.address(r.socket); });
        break;
    case TCP_SCAN_ABORT:
        fenceAs<TCPScanAbortReq>(rec, [&](auto& r) {
            fence.address(r.socket);
            fence.pattern(r.fileName);
        });
        break;
    case TCP_SCAN_ADFST:
    case TCP_SCAN_DEVPROPERTIES:
        fenceAs<TCPCommonReq>(rec, [&](auto& r) { fence.address(r.socket); });
        break;
    case CMD_DELETE_FILE:
        fenceAs<CmdDeleteFileReq>(rec, [&](auto& r) { fence.path(r.fileName, rng); });
        break;
    default:
        break;
    }
}

// A command of the random client: a code of the table and its record,
// random within the record's layout, mutated at times, always fenced.
Bytes randomCommand(uint32_t code, Rng& rng, const Fence& fence)
{
    Bytes rec = randomRecord(code, rng, fence);
    if (rng.chance(25))
        flipBytes(rec, rng);
    applyFence(code, rec, rng, fence);
    // Sized once and filled in place: growing a 4-byte vector by the record
    // makes GCC 12's optimiser warn (-Warray-bounds) at -O3.
    Bytes out(sizeof code + rec.size());
    std::memcpy(out.data(), &code, sizeof code);
    std::memcpy(out.data() + sizeof code, rec.data(), rec.size());
    return out;
}

// One connection of the random client: its commands go out from the test's
// thread, its replies are read and dropped by a thread of its own, so the
// daemon never blocks on a full socket.
class RandomConnection
{
public:
    bool open()
    {
        auto c = Client::connect(kWait);
        if (!c)
            return false;
        client_ = std::move(c).value();
        reader_ = std::thread([this] { drain(); });
        return true;
    }
    bool send(const Bytes& b) { return client_.sendRaw(b).ok(); }
    // Ends the stream and waits for the daemon to close its side, which it
    // does once it has carried out every command and the connection's jobs
    // have ended. A job may wait on (a second job on one scanner waits for
    // records that the first one took), so after the wait the client resets
    // the connection and leaves; such a job ends at its next record reply.
    // False when it had to reset.
    bool finish()
    {
        client_.shutdownWrite();
        bool closed = false;
        {
            std::unique_lock lk(m_);
            closed = cv_.wait_for(lk, kDrainWait, [&] { return eof_; });
        }
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (!closed) {
            linger reset{1, 0};
            ::setsockopt(client_.socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        client_.close();
        return closed;
    }
    size_t received() const { return received_; }
    ~RandomConnection()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }

private:
    void drain()
    {
        uint8_t buf[8192];
        while (!stop_) {
            pollfd p{client_.socket(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(client_.socket(), buf, sizeof buf, 0);
            if (n <= 0) {
                std::lock_guard lk(m_);
                eof_ = true;
                cv_.notify_all();
                return;
            }
            received_ += static_cast<size_t>(n);
        }
    }

    Client client_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool eof_ = false;
};

// ---- the file system outside the scan directory ----

struct Node {
    char type = '?';
    unsigned mode = 0;
    std::string content; // file bytes or link target
    int64_t mtimeNs = 0;
    bool operator==(const Node&) const = default;
};

// Everything under `roots`, without following links; the scan directory is
// taken as itself (type and mode) but not its entries.
std::map<std::string, Node> snapshot(const std::vector<std::string>& roots)
{
    std::map<std::string, Node> out;
    auto add = [&](const fs::path& p) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            return;
        Node n;
        n.mode = st.st_mode & 07777;
        std::error_code ec;
        bool scanDir = fs::equivalent(p, kScanReal, ec);
        if (!scanDir)
            n.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.content = fs::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            auto b = spooltest::readFile(p.string());
            n.content = b ? std::string(b->begin(), b->end()) : "<unreadable>";
        } else {
            n.type = 's';
        }
        out[p.string()] = n;
    };
    for (auto& r : roots) {
        add(r);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(r, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec)
                break;
            const fs::path& p = it->path();
            if (kBedDirs.count(p.string())) {
                it.disable_recursion_pending();
                continue;
            }
            add(p);
            std::error_code eq;
            if (fs::equivalent(p, kScanReal, eq))
                it.disable_recursion_pending();
        }
    }
    return out;
}

std::string differences(const std::map<std::string, Node>& before, const std::map<std::string, Node>& after)
{
    std::string out;
    for (auto& [p, n] : before) {
        auto it = after.find(p);
        if (it == after.end())
            out += "  removed: " + p + "\n";
        else if (!(it->second == n))
            out += "  changed: " + p + "\n";
    }
    for (auto& [p, n] : after)
        if (!before.count(p))
            out += "  created: " + p + "\n";
    return out;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Files, an empty directory and links beside and in the scan directory that
// a deletion must never reach through.
void plantCanaries()
{
    fs::create_directories(kPackage + "/keep");
    fs::create_directories(kPackage + "/empty");
    writeFile(kPackage + "/canary.txt", "canary beside the scan directory\n");
    writeFile(kPackage + "/keep/inner.txt", "kept\n");
    writeFile("/opt/canary-top.txt", "canary at the top of /opt\n");
    fs::create_symlink("../canary.txt", kScanReal + "/link-to-canary");
    fs::create_symlink(kPackage + "/keep", kScanReal + "/link-to-keep");
    fs::create_symlink("../empty", kScanReal + "/link-to-empty");
}
const std::set<std::string> kPlanted = {"link-to-canary", "link-to-keep", "link-to-empty"};

// Only loopback interfaces: a request naming any other address has nowhere to go.
std::vector<std::string> nonLoopbackInterfaces()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {"<getifaddrs failed>"};
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (!(i->ifa_flags & IFF_LOOPBACK))
            out.push_back(i->ifa_name);
    ::freeifaddrs(list);
    return out;
}

// ---- the steady client ----

class Steady
{
public:
    Steady(usbsim::ScanJob usbJob, std::vector<Bytes> netPages, size_t block)
        : usbJob_(std::move(usbJob)), netPages_(std::move(netPages)), block_(block)
    {}

    // Connects and finds its scanner; false (with the reason) on failure.
    std::string connect()
    {
        auto c = Client::connect(kWait);
        if (!c)
            return "connect: " + describe(c.error());
        client_ = std::move(c).value();
        client_.timeouts().record = kWait;
        auto f = client_.findDevices(kSteadyVid, kSteadyPid, true);
        if (!f || f->count != 1)
            return "find: " + (f ? std::to_string(f->count) + " devices" : describe(f.error()));
        handle_ = f->devices[0].fd;
        return {};
    }

    // One round: a USB job, a network job, feeder status and capabilities,
    // every answer checked. The reason of the first wrong one, or empty.
    std::string round()
    {
        auto run = client_.runScan(handle_);
        if (!run)
            return "USB job: " + describe(run.error());
        if (run->records != spooltest::expectedReplies(usbJob_))
            return "USB job: record replies differ";
        std::vector<Bytes> usbPages;
        for (auto& p : usbJob_.pages)
            usbPages.push_back(p.data);
        if (auto e = pages(fieldText(run->start.fileName, sizeof run->start.fileName), usbPages); !e.empty())
            return "USB job: " + e;

        auto net = client_.runNetworkScan(zarv::client::scannerSocket(kSteadyIp, dataFd_),
                                          zarv::client::toSettingInfo(zarv::client::ScanSettings{}));
        if (!net)
            return "network job: " + describe(net.error());
        if (net->finalResult() != SANE_STATUS_EOF || net->records.size() != netRecords())
            return "network job: " + std::to_string(net->records.size()) + " record replies ending in " +
                   std::to_string(net->finalResult());
        dataFd_ = net->start.socketDataFd; // closed by the next start
        if (auto e = pages(fieldText(net->start.fileName, sizeof net->start.fileName), netPages_); !e.empty())
            return "network job: " + e;

        auto adf = client_.feederStatus(handle_);
        if (!adf || adf->result != SANE_STATUS_GOOD || adf->st != ADF_STATUS_LOADED)
            return "feeder status";
        auto caps = client_.networkCapabilities(zarv::client::scannerSocket(kSteadyIp));
        if (!caps || caps->result != SANE_STATUS_GOOD || caps->devPro.maxres == 0)
            return "capabilities";
        if (!firstCaps_)
            firstCaps_ = *caps;
        else if (std::memcmp(&*firstCaps_, &*caps, sizeof *caps) != 0)
            return "capabilities changed";
        return {};
    }

private:
    size_t netRecords() const
    {
        size_t n = 1;
        for (auto& p : netPages_)
            n += 1 + (p.size() + block_ - 1) / block_;
        return n;
    }

    std::string pages(const std::string& base, const std::vector<Bytes>& want)
    {
        for (size_t p = 0; p < want.size(); ++p) {
            std::string path = base + "_" + std::to_string(p) + ".tmp";
            if (spooltest::readFile(path) != want[p])
                return "page " + std::to_string(p) + " differs";
            if (!client_.deleteFile(path))
                return "delete";
        }
        auto r = client_.closeDevice(kUnusedHandle);
        if (!r || *r != 0)
            return "no answer after the deletions";
        for (size_t p = 0; p < want.size(); ++p)
            if (spooltest::exists(base + "_" + std::to_string(p) + ".tmp"))
                return "a page was not deleted";
        return {};
    }

    usbsim::ScanJob usbJob_;
    std::vector<Bytes> netPages_;
    size_t block_;
    Client client_;
    int handle_ = -1;
    int dataFd_ = -1;
    std::optional<TCPDevPropertiesRes> firstCaps_;
};

class LoadRandomClient : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        steadyDev = &addScanner(zarv::e2e::scannerConfig(kSteadyVid, kSteadyPid, u"STEADY"));
        usbJob = spooltest::oneJob({spooltest::pattern(7000, 201), spooltest::pattern(4100, 202)}, 2048);
        steadyDev->scanner().setJob(usbJob);
        for (int i = 0; i < 2; ++i) { // the random client's own scanners
            randomDevs.push_back(&addScanner(zarv::e2e::scannerConfig(
                kRandomVid, static_cast<uint16_t>(1 + i), i == 0 ? u"RANDOM1" : u"RANDOM2", 3 + i)));
            randomDevs.back()->scanner().setJob(
                spooltest::oneJob({spooltest::pattern(3000, static_cast<uint8_t>(i))}, 1024));
        }
        netPages = {spooltest::pattern(6000, 211), spooltest::pattern(2500, 212)};
        steadyNet = std::make_unique<netsim::Scanner>(kSteadyIp);
        steadyNet->setDataDefault(netsim::pagesJob(netPages, kBlock));
        randomNet = std::make_unique<netsim::Scanner>(kRandomIp);
        randomNet->setDataDefault(netsim::pagesJob({spooltest::pattern(2000, 9)}, 1000));

        std::error_code ec;
        fs::create_directories(kScanReal, ec);
        plantCanaries();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
    }

    void TearDown() override
    {
        ScanBed::TearDown();
        steadyNet.reset();
        randomNet.reset();
    }

    static constexpr size_t kBlock = 3000;
    usbsim::Device* steadyDev = nullptr;
    std::vector<usbsim::Device*> randomDevs;
    usbsim::ScanJob usbJob;
    std::vector<Bytes> netPages;
    std::unique_ptr<netsim::Scanner> steadyNet, randomNet;
};

TEST_F(LoadRandomClient, DaemonKeepsServingAndTouchesNothingOutsideTheScanDirectory)
{
    auto wide = nonLoopbackInterfaces();
    ASSERT_TRUE(wide.empty()) << "the sandbox has a network beyond its loopback: " << wide[0];
    uint64_t seed = chooseSeed();
    std::cout << "random client: seed " << seed << " (ZARV_RANDOM_SEED=" << seed << " repeats it), "
              << kRounds << " rounds" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    Rng rng(seed);

    const std::vector<std::string> roots = {"/opt", "/dev/bus/usb"};
    auto before = snapshot(roots);
    pid_t mainPid = daemon->mainPid();
    auto fdsBefore = descriptors(mainPid);

    auto steady = std::make_unique<Steady>(usbJob, netPages, kBlock);
    std::string steadyError = steady->connect();
    ASSERT_EQ(steadyError, "");
    ASSERT_TRUE(daemon->waitForConnectionCount(1, kWait));
    Fence fence;
    fence.steadyPid = daemon->connectionProcesses()[0];

    std::atomic<bool> randomDone{false};
    int steadyRounds = 0;
    std::thread steadyThread([&] {
        while (!randomDone || steadyRounds < kMinSteadyRounds) {
            steadyError = steady->round();
            if (!steadyError.empty())
                return;
            ++steadyRounds;
        }
    });

    // The random rounds, over connections of random length.
    std::set<pid_t> known = {fence.steadyPid};
    std::vector<pid_t> randomPids;
    int round = 0, reset = 0;
    size_t received = 0;
    while (round < kRounds) {
        RandomConnection conn;
        ASSERT_TRUE(conn.open()) << "round " << round << ": the daemon no longer accepts (seed " << seed
                                 << ")";
        fence.randomPid = 0;
        waitUntil(
            [&] {
                for (pid_t p : daemon->connectionProcesses())
                    if (!known.count(p))
                        fence.randomPid = p;
                return fence.randomPid > 0;
            },
            5s);
        if (fence.randomPid > 0) {
            known.insert(fence.randomPid);
            randomPids.push_back(fence.randomPid);
        }
        int length = 10 + static_cast<int>(rng.below(110));
        for (int i = 0; i < length && round < kRounds; ++i, ++round) {
            Bytes out;
            if (i == 0 && rng.chance(50)) { // as a client would begin: find the scanners
                out = randomCommand(USB_FIND_DEV, rng, fence);
            } else if (rng.chance(8)) { // no command: sent bare
                uint32_t code = rng.chance(50) ? CMD_CODE_COUNT + rng.below(8)
                                               : static_cast<uint32_t>(rng.next()) | 0x80000000u;
                out.resize(sizeof code);
                std::memcpy(out.data(), &code, sizeof code);
            } else {
                out = randomCommand(rng.below(CMD_CODE_COUNT), rng, fence);
            }
            if (!conn.send(out))
                break;
            std::this_thread::sleep_for(1ms); // one command at a time, as a client's would come
        }
        // The last send of the connection may be anything: nothing follows it.
        if (rng.chance(50)) {
            Bytes tail;
            switch (rng.below(3)) {
            case 0:
                tail = rng.bytes(1 + rng.below(600));
                break;
            case 1: // a command cut short
                tail = randomCommand(rng.below(CMD_CODE_COUNT), rng, fence);
                tail.resize(4 + rng.below(static_cast<uint32_t>(tail.size() - 4)));
                break;
            default: { // a command with random bytes beyond it
                Bytes command = randomCommand(rng.below(CMD_CODE_COUNT), rng, fence);
                tail = rng.bytes(command.size() + 1 + rng.below(40));
                std::memcpy(tail.data(), command.data(), command.size());
            }
            }
            conn.send(tail);
            ++round;
        }
        if (!conn.finish())
            ++reset;
        received += conn.received();
    }
    randomDone = true;
    steadyThread.join();
    size_t usbRequests = 0, usbScans = 0;
    for (auto* d : randomDevs) {
        usbRequests += d->scanner().requests().size();
        usbScans += d->scanner().scansStarted();
    }
    size_t netRequests = randomNet->httpRequests().size() + randomNet->oslRequests().size();
    std::cout << "random client: " << randomPids.size() << " connections (" << reset << " left by a reset), "
              << received << " reply bytes, " << usbRequests << " requests to its USB scanners (" << usbScans
              << " scans), " << netRequests << " to its network scanner; steady client: " << steadyRounds
              << " rounds" << std::endl;
    EXPECT_GT(usbRequests, 0u) << "the random rounds never reached a USB scanner";
    EXPECT_GT(netRequests, 0u) << "the random rounds never reached a network scanner";
    EXPECT_EQ(steadyError, "") << "the steady client got a wrong answer (seed " << seed << ")";
    EXPECT_GE(steadyRounds, kMinSteadyRounds);

    // Afterwards: the daemon still serves a fresh client, once the steady
    // client has left and so let go of its scanner.
    steady.reset();
    EXPECT_TRUE(Daemon::waitGone(fence.steadyPid, kWait));
    {
        Steady fresh(usbJob, netPages, kBlock);
        ASSERT_EQ(fresh.connect(), "");
        EXPECT_EQ(fresh.round(), "") << "seed " << seed;
    }

    // A job of the random client can be left waiting for page data that its
    // scanner no longer sends (a random command stopped the scanner's job, or
    // a second job on the same scanner took the data): the daemon reads the
    // rest of a record up to ten times, 30 s each, and learns that its client
    // has gone only from its next reply.
    // The random client's scanners are unplugged now, so such a wait ends at
    // once; a job that still does not end waits for something else. (The
    // nodes stay, as the comparison of /dev/bus/usb below expects.)
    for (auto* d : randomDevs)
        d->unplug();

    // Every job the random client started has ended; its spool files are
    // its to delete, as any client's.
    std::map<pid_t, int> orphans;
    bool settled = waitUntil(
        [&] {
            orphans.merge(reapEndedChildren());
            return strays({mainPid}).empty();
        },
        kSettle);
    EXPECT_TRUE(settled) << "left in the process table (seed " << seed << "):\n"
                         << describe(strays({mainPid}));
    {
        auto c = daemon->connect();
        ASSERT_TRUE(c.ok()) << describe(c.error());
        for (auto& name : Daemon::scanDirEntries()) {
            for (pid_t p : randomPids) {
                if (name.rfind("kelmotscandata_" + std::to_string(p) + "_", 0) == 0) {
                    EXPECT_TRUE(c->deleteFile(kScanNamed + "/" + name).ok());
                }
            }
        }
        auto r = c->closeDevice(kUnusedHandle);
        EXPECT_TRUE(r.ok() && *r == 0);
    }
    std::set<std::string> left;
    for (auto& n : Daemon::scanDirEntries())
        if (!kPlanted.count(n))
            left.insert(n);
    EXPECT_TRUE(left.empty()) << "left in the scan directory (seed " << seed << "):\n" << scanDirListing();

    auto diff = differences(before, snapshot(roots));
    EXPECT_TRUE(diff.empty()) << "outside the scan directory (seed " << seed << "):\n" << diff;
    EXPECT_TRUE(waitUntil([&] { return strays({mainPid}).empty(); }, kSettle)) << describe(strays({mainPid}));
    EXPECT_EQ(descriptors(mainPid), fdsBefore) << "descriptors of the main process, after and before";
}

} // namespace
} // namespace loadtest
