/*
 * zarvscan as its users run it: the real program against the real daemon,
 * two simulated USB scanners and a simulated network scanner on 127.0.0.2,
 * all in this test's sandbox. Each test checks what the program printed, its
 * exit status, and what the scanners and the scan directory saw.
 */
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "scan_bed.h"
#include "netsim.h"
#include "program.h"
#include "testpage.h"
#include "usbsim.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using std::chrono::milliseconds;
using zarv::e2e::Daemon;

constexpr auto kWait = 10s;
constexpr auto kRunLimit = 60s;
constexpr const char* kNetScanner = "127.0.0.2";
constexpr const char* kNobody = "127.0.0.9"; // nothing listens there
constexpr const char* kOut = "/opt/zarvscan-out";
constexpr uint8_t kCodeLock = 0x05; // scanner command codes, class 0x53
constexpr uint8_t kCodeUnlock = 0x06;
constexpr uint8_t kCodeAbort = 0x0F;

std::optional<Bytes> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path)
{
    auto b = readFile(path);
    return b ? std::string(b->begin(), b->end()) : std::string();
}

// The JFIF header that testpage::encodeJpeg writes at offset 2: its unit
// (1: dots per inch) and densities, big-endian.
constexpr size_t kJfifUnitAt = 13, kJfifEnd = 20;

Bytes withDensity(Bytes jpeg, int unit, unsigned x, unsigned y)
{
    jpeg[kJfifUnitAt] = static_cast<uint8_t>(unit);
    jpeg[14] = static_cast<uint8_t>(x >> 8), jpeg[15] = static_cast<uint8_t>(x);
    jpeg[16] = static_cast<uint8_t>(y >> 8), jpeg[17] = static_cast<uint8_t>(y);
    return jpeg;
}

// Connection attempts this network namespace (the sandbox's own) has made so far.
long tcpActiveOpens()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ActiveOpens")
                return std::stol(value);
    }
    return -1;
}

// zarvscan started with `args`, its output caught in files.
class Program
{
public:
    explicit Program(const std::vector<std::string>& args)
        : run_(ZARV_ZARVSCAN_PATH, args, {.stdoutPath = kOutPath, .stderrPath = kErrPath})
    {}
    pid_t pid() const { return run_.pid(); }
    // The exit code, or -1 when it did not end normally within `limit` (it
    // is killed at the latest when the test ends).
    int wait(milliseconds limit = kRunLimit)
    {
        int code = testprog::exitCode(run_.wait(limit));
        out = run_.out();
        err = run_.err();
        return code;
    }
    std::string out, err;
    // What it wrote to stderr so far, while it runs.
    static std::string errSoFar() { return readText(kErrPath); }

private:
    static constexpr const char* kOutPath = "/opt/zarvscan.out";
    static constexpr const char* kErrPath = "/opt/zarvscan.err";
    testprog::Program run_;
};

struct Outcome {
    int code;
    std::string out, err;
};

Outcome zarvscan(const std::vector<std::string>& args)
{
    Program p(args);
    int code = p.wait();
    return {code, p.out, p.err};
}

std::string said(const Outcome& r)
{
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

json parsed(const Outcome& r)
{
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON:\n" << said(r);
    return j;
}

class ZarvscanE2E : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        for (auto [address, serial] : {std::pair{2, u"KQ227-0001"}, std::pair{3, u"KQ227-0002"}})
            devices.push_back(&addScanner(zarv::e2e::namedScannerConfig(0x1209, 0x0001, serial, address)));
        net = std::make_unique<netsim::Scanner>(kNetScanner);
        ASSERT_NO_FATAL_FAILURE(startDaemon());
    }
    void TearDown() override
    {
        ScanBed::TearDown(); // the daemon goes before the scanners it talks to
        net.reset();
    }

    usbsim::Device& first() { return *devices[0]; }
    // A two-page feeder job that the scanner holds after its third data record.
    void setHeldJob()
    {
        usbsim::ScanJob job = usbsim::makeTestJob(2, false, 64, 48);
        job.recordPayload = 1000;
        job.fault = usbsim::ScanJob::Fault::Hold;
        job.faultAfter = 3;
        first().scanner().setJob(job);
    }
    bool sawRequest(const Bytes& request) const
    {
        for (auto& r : devices[0]->scanner().requests())
            if (r == request)
                return true;
        return false;
    }
    std::vector<Bytes> requestsWithCode(uint8_t code) const
    {
        std::vector<Bytes> out;
        for (auto& r : devices[0]->scanner().requests())
            if (r.size() >= 3 && r[0] == 0x1B && r[1] == 0x53 && r[2] == code)
                out.push_back(r);
        return out;
    }

    std::vector<usbsim::Device*> devices;
    std::unique_ptr<netsim::Scanner> net;
};

// ---- list ----

TEST_F(ZarvscanE2E, ListShowsUsbScannersAndNetworkScanners)
{
    Outcome r = zarvscan({"list", "--usb", "1209", "--net", kNetScanner});
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("usb 1209: 2 scanner(s)"), std::string::npos);
    for (const char* serial : {"KQ227-0001", "KQ227-0002"})
        EXPECT_NE(
            r.out.find("1209:0001  \"Kelmot\"  \"Q227 Scanner\"  serial \"" + std::string(serial) + "\""),
            std::string::npos);
    EXPECT_NE(r.out.find("net 127.0.0.2\n  summary: flatbed=1;adf=1;duplex=1;color=1\n"), std::string::npos);
    EXPECT_NE(r.out.find("capabilities: duplex yes, colour yes, 75-1200 dpi (basic 300), max 2550x4200"),
              std::string::npos);
    EXPECT_TRUE(r.err.empty());

    // A product that no scanner has: an empty list is no error.
    Outcome none = zarvscan({"list", "-u", "1209:0002"});
    EXPECT_EQ(none.code, 0) << said(none);
    EXPECT_NE(none.out.find("usb 1209:0002: 0 scanner(s)"), std::string::npos) << said(none);
}

TEST_F(ZarvscanE2E, ListJsonParsesBackWithEveryField)
{
    Outcome r = zarvscan({"--json", "list", "-u", "1209:0001", "-n", kNetScanner, "-n", kNobody});
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 4) << "one network scanner did not answer";
    EXPECT_NE(r.err.find("no scanner answers at 127.0.0.9\n"), std::string::npos);
    EXPECT_EQ(r.err.find("SANE_STATUS"), std::string::npos);
    json j = parsed(r);
    ASSERT_EQ(j["usb"].size(), 1u);
    EXPECT_EQ(j["usb"][0]["count"], 2);
    std::vector<std::string> serials;
    for (auto& d : j["usb"][0]["devices"]) {
        EXPECT_EQ(d["vid"], "1209");
        EXPECT_EQ(d["pid"], "0001");
        EXPECT_EQ(d["manufacturer"], "Kelmot");
        EXPECT_GT(d["handle"].get<int>(), 0);
        serials.push_back(d["serial"]);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"KQ227-0001", "KQ227-0002"}));
    ASSERT_EQ(j["network"].size(), 2u);
    const json& good = j["network"][0];
    EXPECT_EQ(good["address"], kNetScanner);
    EXPECT_EQ(good["summary"]["status"], "SANE_STATUS_GOOD");
    EXPECT_EQ(good["summary"]["value"], "flatbed=1;adf=1;duplex=1;color=1");
    EXPECT_EQ(good["capabilities"]["maxres"], 1200);
    EXPECT_EQ(good["capabilities"]["maxHeight"], 4200);
    EXPECT_EQ(good["capabilities"]["duplex"], true);
    EXPECT_EQ(good["capabilities"]["permProfiles"], false);
    const json& bad = j["network"][1];
    EXPECT_EQ(bad["summary"]["result"], 9);
    EXPECT_EQ(bad["capabilities"]["status"], "SANE_STATUS_IO_ERROR");
    EXPECT_FALSE(bad["capabilities"].contains("maxres"));
}

// ---- status and query of a network scanner ----

TEST_F(ZarvscanE2E, NetworkStatusAndQuery)
{
    net->setFeederStatus('3');
    Outcome st = zarvscan({"status", "--net", kNetScanner});
    EXPECT_EQ(st.code, 0) << said(st);
    EXPECT_NE(st.out.find("net 127.0.0.2\n  feeder: paper jam\n  capabilities: duplex yes"),
              std::string::npos)
        << said(st);

    // The answer as received, byte for byte, control bytes included.
    std::string answer = "<value>Scan to PC;\x01\x02 odd bytes</value>\r\n";
    net->scriptOsl(netsim::Reply::of(netsim::oslAnswer(answer)));
    Outcome q = zarvscan({"query", "-n", kNetScanner, "-t", "getlist"});
    EXPECT_EQ(q.code, 0) << said(q);
    EXPECT_EQ(q.out, answer);
    auto requests = net->oslRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().attribName, "getList");

    Outcome qj = zarvscan({"query", "--json", "-n", kNetScanner, "--type", "familytype"});
    EXPECT_EQ(qj.code, 0) << said(qj);
    json j = parsed(qj);
    EXPECT_EQ(j["status"], "SANE_STATUS_GOOD");
    std::string text = j["answer"];
    EXPECT_NE(text.find("<value>Q227</value>"), std::string::npos);
    EXPECT_EQ(j["length"], static_cast<int>(text.size()));

    // A scanner that is not there: said once, exit 4.
    Outcome gone = zarvscan({"status", "-n", kNobody});
    EXPECT_EQ(gone.code, 4) << said(gone);
    EXPECT_EQ(gone.err, "zarvscan: no scanner answers at 127.0.0.9\n") << said(gone);

    // A scanner that fails one query and answers the other: that status, named, and exit 1.
    net->scriptHttp(netsim::HttpKind::FeederStatus, netsim::Reply::closeAtOnce());
    Outcome bad = zarvscan({"status", "-n", kNetScanner});
    EXPECT_EQ(bad.code, 1) << said(bad);
    EXPECT_NE(bad.err.find("feeder status of 127.0.0.2: SANE_STATUS_IO_ERROR (9)"), std::string::npos)
        << said(bad);
    EXPECT_NE(bad.out.find("capabilities: duplex yes"), std::string::npos) << said(bad);
}

// ---- scan ----

TEST_F(ZarvscanE2E, ScanCopiesEveryPageAndLeavesNoSpoolFile)
{
    usbsim::ScanJob job = usbsim::makeTestJob(2, true, 96, 64);
    job.recordPayload = 1000;
    first().scanner().setJob(job);
    Outcome r = zarvscan({"scan", "--usb", "1209:0001", "--serial", "KQ227-0001", "--feeder", "-o",
                          std::string(kOut) + "/doc-%d.jpg"});
    SCOPED_TRACE(said(r));
    ASSERT_EQ(r.code, 0);
    for (size_t i = 0; i < job.pages.size(); ++i) {
        auto page = readFile(std::string(kOut) + "/doc-" + std::to_string(i + 1) + ".jpg");
        ASSERT_TRUE(page.has_value()) << "page " << i + 1;
        // What the scanner sent, its missing density set to the scan's 300 dpi.
        EXPECT_EQ(*page, withDensity(job.pages[i].data, 1, 300, 300))
            << "page " << i + 1 << " differs from what the scanner sent";
        EXPECT_NE(
            r.out.find("page " + std::to_string(i + 1) + ": " + std::to_string(page->size()) + " bytes"),
            std::string::npos);
    }
    EXPECT_NE(r.out.find("scan end: SANE_STATUS_EOF (5), 2 page(s) in /opt/zarvscan-out"), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress display when stdout is no terminal";
    EXPECT_EQ(requestsWithCode(kCodeUnlock).size(), 1u) << "the scanner is unlocked after the job";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// A network scanner's job: every page copied out byte for byte, the spool
// files gone.
TEST_F(ZarvscanE2E, NetworkScanCopiesEveryPageAndLeavesNoSpoolFile)
{
    std::vector<netsim::Bytes> pages = {usbsim::testPageRgb(1, 40, 30), usbsim::testPageRgb(2, 40, 30)};
    net->scriptData(netsim::pagesJob(pages, 1000));
    Outcome r = zarvscan({"scan", "--net", kNetScanner, "-o", std::string(kOut) + "/net-%d.raw"});
    SCOPED_TRACE(said(r));
    ASSERT_EQ(r.code, 0);
    for (size_t i = 0; i < pages.size(); ++i) {
        auto page = readFile(std::string(kOut) + "/net-" + std::to_string(i + 1) + ".raw");
        ASSERT_TRUE(page.has_value()) << "page " << i + 1;
        EXPECT_EQ(*page, pages[i]) << "page " << i + 1 << " differs from what the scanner sent";
    }
    EXPECT_NE(r.out.find("scan end: SANE_STATUS_EOF (5), 2 page(s) in /opt/zarvscan-out"), std::string::npos);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// A long feeder job ends with one delete per page, back to back: every
// spool file is gone when zarvscan reports success, and the connection's
// command stream stays in step to the unlock.
TEST_F(ZarvscanE2E, ThousandPageFeederJobLeavesNoSpoolFile)
{
    constexpr int kPages = 1000;
    first().scanner().setJob(usbsim::makeTestJob(kPages, false, 8, 8));
    Outcome r = zarvscan(
        {"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-F", "-a", "8x8", "-c", "none", "-o", kOut});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("scan end: SANE_STATUS_EOF (5), " + std::to_string(kPages) + " page(s)"),
              std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(requestsWithCode(kCodeUnlock).size(), 1u);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries().size(), 0u) << "spool files left";
}

// A network scanner that answers its scan start late (the daemon's first
// receive for RESULT times out): zarvscan says what it waits for and scans.
TEST_F(ZarvscanE2E, LateNetworkScanStartIsWaitedForWithANotice)
{
    netsim::Reply late = netsim::Reply::of(netsim::httpResponse("RESULT=0\r\n"));
    late.segments.front().delay = 7s;
    net->scriptHttp(netsim::HttpKind::ScanStart, late);
    netsim::Bytes page = usbsim::testPageRgb(1, 16, 8);
    net->scriptData(netsim::pagesJob({page}, 1000));
    Outcome r = zarvscan({"scan", "--net", kNetScanner, "-o", std::string(kOut) + "/late-%d.raw"});
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("waiting for the scanner to start ..."), std::string::npos);
    EXPECT_EQ(readFile(std::string(kOut) + "/late-1.raw"), page);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// The scanner goes away right after a page begin: the failing record still
// counts as a page begin (its status stands from the record before), so the
// daemon opens one more spool file. zarvscan names the failure and removes
// every spool file of the job, that one too.
TEST_F(ZarvscanE2E, ScanFailingRightAfterAPageBeginLeavesNoSpoolFile)
{
    usbsim::ScanJob job = usbsim::makeTestJob(1, false, 32, 16);
    job.fault = usbsim::ScanJob::Fault::Unplug;
    job.faultAfter = 0;
    first().scanner().setJob(job);
    Outcome r = zarvscan({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-o", kOut});
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the job ended with SANE_STATUS_IO_ERROR (9)"), std::string::npos);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// Every setting option reaches the scanner's lock request; the result as JSON.
TEST_F(ZarvscanE2E, ScanSettingsReachTheLockRequest)
{
    usbsim::ScanJob job = usbsim::makeTestJob(1, false, 32, 16);
    first().scanner().setJob(job);
    Outcome r = zarvscan({"scan",     "--json", "-u",   "1209:0001", "-s",  "KQ227-0001", "-F",
                          "--single", "-m",     "gray", "-r",        "150", "-a",         "1000x2000+10+20",
                          "-c",       "wicked", "-b",   "60",        "-k",  "70",         "-B",
                          "5",        "-o",     kOut});
    SCOPED_TRACE(said(r));
    ASSERT_EQ(r.code, 0);
    auto locks = requestsWithCode(kCodeLock);
    ASSERT_EQ(locks.size(), 1u);
    const Bytes& l = locks[0];
    ASSERT_EQ(l.size(), 55u);
    auto u32 = [&](size_t off) { return l[off] | l[off + 1] << 8 | l[off + 2] << 16 | l[off + 3] << 24; };
    auto u16 = [&](size_t off) { return l[off] | l[off + 1] << 8; };
    EXPECT_EQ(l[8], 2) << "gray";
    EXPECT_EQ(l[9], 1) << "wicked compression";
    EXPECT_EQ(u32(12), 1000);
    EXPECT_EQ(u32(16), 2000);
    EXPECT_EQ(u32(20), 10);
    EXPECT_EQ(u32(24), 20);
    EXPECT_EQ(u16(28), 150);
    EXPECT_EQ(u16(30), 150);
    EXPECT_EQ(l[32], 4) << "feeder, one page";
    EXPECT_EQ(l[41], 1) << "background removal on";
    EXPECT_EQ(l[42], 5);
    EXPECT_EQ(l[45], 60);
    EXPECT_EQ(l[46], 70);
    json j = parsed(r);
    EXPECT_EQ(j["status"], "SANE_STATUS_EOF");
    EXPECT_EQ(j["scanner"]["serial"], "KQ227-0001");
    EXPECT_EQ(j["scanner"]["unlock"]["result"], 0);
    ASSERT_EQ(j["pages"].size(), 1u);
    // Uncompressed data that is no whole rows of the area asked for stays raw: a .raw file of the directory.
    EXPECT_EQ(j["pages"][0]["file"], std::string(kOut) + "/page-1.raw");
    EXPECT_EQ(j["pages"][0]["bytes"], job.pages[0].data.size());
    EXPECT_EQ(readFile(std::string(kOut) + "/page-1.raw"), job.pages[0].data);
}

// Ctrl-C during a scan: the abort goes to the daemon, which tells the
// scanner and removes the job's spool files; zarvscan exits with 130.
TEST_F(ZarvscanE2E, InterruptedScanAbortsTheJobAndRemovesItsSpoolFiles)
{
    setHeldJob();
    first().scanner().script(kCodeAbort, usbsim::Answer::none()); // only the kill ends the data process

    Program p({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-F", "-o", kOut});
    ASSERT_TRUE(first().scanner().waitForHold(kWait));
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return !Daemon::scanDirEntries().empty(); }, kWait))
        << "the job's first spool file";
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    int code = p.wait();
    SCOPED_TRACE(said({code, p.out, p.err}));
    EXPECT_EQ(code, 130);
    EXPECT_NE(p.err.find("interrupted: scan aborted"), std::string::npos);
    EXPECT_TRUE(sawRequest({0x1B, 0x53, kCodeAbort, 0x00, 0x00, 0x00, 0x80, 0x00}))
        << "abort sent to the scanner";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait)) << "the job's data process has ended";
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{}) << "no spool file left";
    EXPECT_EQ(requestsWithCode(kCodeUnlock).size(), 1u) << "the scanner is unlocked after the abort";
}

// zarvscan run on a terminal: everything it wrote there, and its exit code.
std::pair<std::string, int> onTerminal(const std::vector<std::string>& args)
{
    testprog::Program p(ZARV_ZARVSCAN_PATH, args, {.terminal = true});
    if (!p.started())
        return {p.error(), -1};
    std::string tty = p.readTerminal(kRunLimit);
    auto st = p.wait(kWait);
    return {tty, st ? testprog::exitCode(st) : -1};
}

// On a terminal a progress line names the page and the bytes so far.
TEST_F(ZarvscanE2E, ProgressOnATerminal)
{
    usbsim::ScanJob job = usbsim::makeTestJob(2, true, 96, 64);
    job.recordPayload = 1000;
    first().scanner().setJob(job);
    testprog::Program p(ZARV_ZARVSCAN_PATH, {"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-F", "-o", kOut},
                        {.terminal = true});
    ASSERT_TRUE(p.started()) << p.error();
    std::string tty = p.readTerminal(kRunLimit);
    auto st = p.wait(kWait);
    ASSERT_TRUE(st.has_value()) << "zarvscan did not end";
    SCOPED_TRACE(tty);
    EXPECT_EQ(testprog::exitCode(st), 0);
    EXPECT_NE(tty.find("\r\033[Kscanning: page 1, 1000 bytes"), std::string::npos);
    size_t last = job.pages[1].data.size();
    EXPECT_NE(tty.find("scanning: page 2, " + std::to_string(last) + " bytes"), std::string::npos);
    EXPECT_NE(tty.find("scan end: SANE_STATUS_EOF (5)"), std::string::npos);
}

// An uncompressed page's size follows from its area: the progress line
// counts towards it.
TEST_F(ZarvscanE2E, ProgressOfAnUncompressedPageCountsTowardsItsSize)
{
    first().scanner().loadDocument({});
    testpage::Scan s = testpage::areaScan(8, 100, 0, 0, 300, 200);
    size_t size = testpage::rawSize(s);
    auto [tty, code] = onTerminal({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-m", "gray", "-r", "100",
                                   "-a", "300x200", "-c", "none", "-o", kOut});
    SCOPED_TRACE(tty);
    EXPECT_EQ(code, 0);
    EXPECT_NE(tty.find("scanning: page 1, " + std::to_string(size) + " of " + std::to_string(size) +
                       " bytes (100%"),
              std::string::npos);
}

// ---- errors ----

struct BadCase {
    std::vector<std::string> args;
    int code;
    const char* message; // on stderr
};

TEST_F(ZarvscanE2E, BadOptionsAndFailuresGiveAClearMessageAndTheirExitCode)
{
    const BadCase cases[] = {
        {{}, 2, "A subcommand is required"},
        {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        {{"list"}, 2, "list: name a USB vendor"},
        {{"list", "-u", "zz"}, 2, "'zz' is not VID or VID:PID in hex"},
        {{"list", "-u", "1209:10000"}, 2, "is not VID or VID:PID"},
        {{"list", "-n", "300.1.1.1"}, 2, "--net"},
        {{"scan"}, 2, "scan: name one scanner"},
        {{"scan", "-u", "1209", "-n", kNetScanner}, 2, "--usb excludes --net"},
        {{"scan", "-u", "1209", "-r", "20"}, 2, "--resolution"},
        {{"scan", "-u", "1209", "-m", "sepia"}, 2, "--mode"},
        {{"scan", "-u", "1209", "-o", "/opt/p-%s.jpg"}, 2, "one %d"},
        {{"scan", "-u", "1209", "--single"}, 2, "--single requires --feeder"},
        {{"scan", "-u", "1209", "-b", "101"}, 2, "--brightness: Value 101 not in range 0 to 100"},
        {{"scan", "-u", "1209", "-k", "101"}, 2, "--contrast: Value 101 not in range 0 to 100"},
        // One file holds one page: a feeder job is refused before a sheet is fed.
        {{"scan", "-u", "1209:0001", "-F", "--single", "-o", "/opt/one.jpg"}, 2, "a pattern with %d"},
        // Nothing at the address: no scanner, not a scanner's error status.
        {{"scan", "-n", kNobody}, 4, "no scanner answers at 127.0.0.9\n"},
        {{"query"}, 2, "--net is required"},
        {{"status", "-u", "1209:0002"}, 4, "no scanner 1209:0002 found"},
        {{"scan", "-u", "1209:0001", "-s", "NOPE"}, 4, "no scanner 1209:0001 with serial \"NOPE\" found"},
        {{"scan", "-u", "1209:0001", "-o", "/proc/zarvscan/p-%d.jpg"}, 5, "cannot create /proc/zarvscan"},
    };
    for (const auto& c : cases) {
        Outcome r = zarvscan(c.args);
        std::string line;
        for (auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << said(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << said(r);
    }
    EXPECT_TRUE(requestsWithCode(kCodeLock).empty()) << "no scanner was locked for a refused job";
    EXPECT_FALSE(readFile("/opt/one.jpg"));

    // The scanner refuses the lock: its status named, exit 1, no job.
    first().scanner().script(kCodeLock, usbsim::Answer::withFlags(0x88));
    Outcome busy = zarvscan({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-o", kOut});
    EXPECT_EQ(busy.code, 1) << said(busy);
    EXPECT_NE(busy.err.find("lock: the scanner answered SANE_STATUS_DEVICE_BUSY (3)"), std::string::npos)
        << said(busy);
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});

    // No daemon: exit 3.
    daemon->stop();
    Outcome down = zarvscan({"--wait", "200", "list", "-u", "1209"});
    EXPECT_EQ(down.code, 3) << said(down);
    EXPECT_NE(down.err.find("cannot reach the scan daemon on 127.0.0.1:55200"), std::string::npos)
        << said(down);
}

TEST_F(ZarvscanE2E, HelpOfEverySubcommandNamesItsOptionsAndTheExitCodes)
{
    for (std::string sub : {"list", "status", "query", "scan"}) {
        Outcome r = zarvscan({sub, "--help"});
        EXPECT_EQ(r.code, 0) << said(r);
        EXPECT_NE(r.out.find("Usage: zarvscan " + sub), std::string::npos) << said(r);
        EXPECT_NE(r.out.find("130  Ctrl-C"), std::string::npos) << said(r);
    }
}

// ---- scanners that scan their document ----
//
// The scanners hold testpage's document; what zarvscan writes for a chosen
// area at a chosen resolution is testpage's scan of it, byte for byte.

std::vector<std::string> areaArgs(const testpage::Scan& s)
{
    return {"-m",
            s.depth == 1   ? "bw"
            : s.depth == 8 ? "gray"
                           : "color",
            "-r",
            std::to_string(s.xRes),
            "-a",
            std::to_string(s.width) + "x" + std::to_string(s.height) + "+" + std::to_string(s.x) + "+" +
                std::to_string(s.y),
            "-b",
            std::to_string(s.brightness),
            "-k",
            std::to_string(s.contrast),
            "-c",
            "none"};
}

TEST_F(ZarvscanE2E, ChosenAreaAtChosenResolutionIsThatPartOfTheDocument)
{
    first().scanner().loadDocument({});
    net->loadDocument({});
    testpage::Scan colour = testpage::areaScan(24, 200, 150, 1700, 300, 180); // the line pairs and colours
    colour.brightness = 65, colour.contrast = 80;
    struct Case {
        std::vector<std::string> scanner;
        testpage::Scan area;
    } cases[] = {
        {{"-u", "1209:0001", "-s", "KQ227-0001"}, testpage::areaScan(8, 150, 40, 60, 200, 120)},
        {{"-u", "1209:0001", "-s", "KQ227-0001"}, testpage::areaScan(1, 300, 203, 1190, 410, 70)},
        {{"-u", "1209:0001", "-s", "KQ227-0001"}, colour},
        {{"-n", kNetScanner}, testpage::areaScan(8, 100, 30, 40, 100, 80)},
        {{"-n", kNetScanner}, colour},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), c.scanner.begin(), c.scanner.end());
        for (auto& a : areaArgs(c.area))
            args.push_back(a);
        std::string out = std::string(kOut) + "/area-" + std::to_string(++n) + "-%d.raw";
        args.insert(args.end(), {"-o", out});
        Outcome r = zarvscan(args);
        SCOPED_TRACE(said(r));
        ASSERT_EQ(r.code, 0);
        auto page = readFile(std::string(kOut) + "/area-" + std::to_string(n) + "-1.raw");
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(*page, testpage::raw(c.area));
        EXPECT_FALSE(readFile(std::string(kOut) + "/area-" + std::to_string(n) + "-2.raw"))
            << "a flatbed scan is one page";
    }
}

TEST_F(ZarvscanE2E, FeederJobOfAThreeSheetStackGivesThreePagesAndEnds)
{
    first().scanner().loadDocument({});                             // three sheets
    testpage::Scan top = testpage::areaScan(8, 75, 0, 0, 620, 110); // with the page number
    std::vector<std::string> args{"scan", "-u", "1209:0001", "-s", "KQ227-0001", "--feeder"};
    for (auto& a : areaArgs(top))
        args.push_back(a);
    args.insert(args.end(), {"-o", std::string(kOut) + "/sheet-%d.raw"});
    Outcome r = zarvscan(args);
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 0);
    for (int p = 1; p <= 3; ++p) {
        top.page = p;
        EXPECT_EQ(readFile(std::string(kOut) + "/sheet-" + std::to_string(p) + ".raw"), testpage::raw(top))
            << p;
    }
    EXPECT_FALSE(readFile(std::string(kOut) + "/sheet-4.raw"));
    EXPECT_EQ(first().scanner().sheetsLeft(), 0);
    Outcome st = zarvscan({"status", "-u", "1209:0001", "-s", "KQ227-0001"});
    EXPECT_NE(st.out.find("feeder: empty"), std::string::npos) << said(st);
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// ---- the daemon not there, or not answering ----

// With the daemon stopped a refused connection fails at once (one attempt);
// --wait tries again until the daemon listens, here one started after
// zarvscan.
TEST_F(ZarvscanE2E, RefusedConnectionFailsAtOnceUnlessToldToWait)
{
    daemon->stop();
    long before = tcpActiveOpens();
    ASSERT_GE(before, 0);
    Outcome down = zarvscan({"list", "-u", "1209"});
    EXPECT_EQ(down.code, 3) << said(down);
    EXPECT_NE(down.err.find("cannot reach the scan daemon on 127.0.0.1:55200"), std::string::npos)
        << said(down);
    EXPECT_EQ(tcpActiveOpens() - before, 1) << "one connection attempt, no retries";

    before = tcpActiveOpens();
    Program waiting({"--wait", "30000", "list", "-u", "1209"});
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return tcpActiveOpens() - before >= 2; }, kWait))
        << "zarvscan tries again while nobody listens";
    daemon = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon->start()) << daemon->error();
    int code = waiting.wait();
    SCOPED_TRACE(said({code, waiting.out, waiting.err}));
    EXPECT_EQ(code, 0);
    EXPECT_NE(waiting.out.find("usb 1209: 2 scanner(s)"), std::string::npos);
}

// A daemon that takes the connection (its listen queue does) and answers
// nothing: zarvscan says what it waits for long before its reply wait ends.
TEST_F(ZarvscanE2E, DaemonThatAnswersNothingIsSaidWhileWaitedFor)
{
    daemon->stop();
    int hung = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hung, 0);
    int on = 1;
    ::setsockopt(hung, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(zarv::client::kDaemonPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(hung, 4), 0);
    Program p({"list", "-u", "1209"});
    bool said = zarv::e2e::waitUntil(
        [] {
            return Program::errSoFar().find("has not answered the USB scanner search") != std::string::npos;
        },
        kWait);
    EXPECT_TRUE(said) << "stderr so far:\n" << Program::errSoFar();
    EXPECT_NE(Program::errSoFar().find("waiting up to 40 s"), std::string::npos) << Program::errSoFar();
    ::close(hung);
}

// ---- pages as users want them ----

// Without --area a scan is a whole A4 sheet at the chosen resolution.
// Uncompressed pages become PNM images where the name asks for one (always
// in a directory), or stay raw with their size said on stderr; an output
// without %d is one file.
TEST_F(ZarvscanE2E, DefaultAreaIsA4AtTheResolutionAndPagesTakeTheirFormat)
{
    first().scanner().loadDocument({});
    net->loadDocument({});
    const std::vector<std::string> usb{"-u", "1209:0001", "-s", "KQ227-0001"}, network{"-n", kNetScanner};
    auto a4 = [](int depth, unsigned res) {
        return testpage::areaScan(depth, res, 0, 0, testpage::pixelsFor(testpage::kA4.widthUm, res),
                                  testpage::pixelsFor(testpage::kA4.heightUm, res));
    };
    auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    std::string smallBed = netsim::documentCapabilities({});
    for (auto [from, to] :
         {std::pair{"MAX_WIDTH=2550", "MAX_WIDTH=1200"}, std::pair{"MAX_HEIGHT=4200", "MAX_HEIGHT=1500"}})
        smallBed.replace(smallBed.find(from), std::strlen(from), to);
    struct Case {
        std::vector<std::string> scanner, settings;
        std::string output, file; // --output, and the file it gives
        testpage::Scan scan;
        std::string header; // raw pages: what comes before the rows
        bool jpeg = false;
        const char* note = nullptr;    // on stderr
        std::string capabilities = {}; // the network scanner's, when not its own
    } cases[] = {
        {usb, {"-m", "gray", "-r", "75", "-c", "none"}, "/a.pgm", "/a.pgm", a4(8, 75), "P5\n620 877\n255\n"},
        {usb, {"-m", "bw", "-r", "150"}, "/bw/", "/bw/page-1.pnm", a4(1, 150), "P4\n1240 1754\n"},
        {network,
         {"-m", "color", "-r", "75", "-c", "none"},
         "/c.raw",
         "/c.raw",
         a4(24, 75),
         "",
         false,
         "c.raw holds raw data: 620x877 pixels, 24 bits per pixel (RGB), rows of 1860 bytes"},
        {network, {"-m", "gray", "-r", "100"}, "/x.jpg", "/x.jpg", a4(8, 100), "", true},
        {usb, {"-m", "color", "-r", "150"}, "/u.jpg", "/u.jpg", a4(24, 150), "", true},
        // The feeder asked for 1200 dpi scans at 600: the area and the size follow.
        {usb,
         {"-F", "--single", "-m", "bw", "-r", "1200"},
         "/f-%d.pbm",
         "/f-1.pbm",
         a4(1, 600),
         "P4\n4961 7016\n",
         false,
         "the feeder scans at 600 dpi at most"},
        // A bed smaller than A4 (100 x 125 mm): the whole bed.
        {network,
         {"-m", "gray", "-r", "75", "-c", "none"},
         "/bed.pgm",
         "/bed.pgm",
         testpage::areaScan(8, 75, 0, 0, 300, 375),
         "P5\n300 375\n255\n",
         false,
         nullptr,
         smallBed},
    };
    for (const Case& c : cases) {
        net->setCapabilities(c.capabilities.empty() ? netsim::documentCapabilities({}) : c.capabilities);
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), c.scanner.begin(), c.scanner.end());
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        args.insert(args.end(), {"-o", kOut + c.output});
        Outcome r = zarvscan(args);
        SCOPED_TRACE(c.output + "\n" + said(r));
        ASSERT_EQ(r.code, 0);
        std::string file = kOut + c.file;
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
        EXPECT_NE(r.out.find("-> " + file + "\n"), std::string::npos);
        auto page = readFile(file);
        ASSERT_TRUE(page.has_value());
        if (c.jpeg) {
            testpage::Decoded d = testpage::decodeJpeg(*page);
            EXPECT_EQ(d.width, c.scan.width);
            EXPECT_EQ(d.height, c.scan.height);
            EXPECT_EQ(d.densityUnit, 1);
            EXPECT_EQ(d.xDensity, c.scan.xRes);
            EXPECT_EQ(d.yDensity, c.scan.yRes);
        } else {
            Bytes expected = text(c.header);
            Bytes rows = testpage::raw(c.scan);
            expected.insert(expected.end(), rows.begin(), rows.end());
            EXPECT_EQ(*page, expected);
        }
        if (c.note)
            EXPECT_NE(r.err.find(c.note), std::string::npos);
        else
            EXPECT_EQ(r.err.find("raw data"), std::string::npos);
    }
    // A file that is there already is a file, extension or not.
    const std::string plain = kOut + std::string("/plain");
    std::ofstream(plain).put('x');
    Outcome r = zarvscan(
        {"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-m", "gray", "-r", "75", "-c", "none", "-o", plain});
    EXPECT_EQ(r.code, 0) << said(r);
    EXPECT_EQ(readFile(plain), testpage::raw(a4(8, 75))) << said(r);
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// A JPEG page carries the scan's resolution as its JFIF density: set where
// the scanner's file gives none, kept where it gives one; the image itself
// is the scanner's.
TEST_F(ZarvscanE2E, JpegPagesCarryTheScanResolution)
{
    const Bytes plain = testpage::page(0, true, 64, 48); // density unit 0, 1:1
    ASSERT_EQ(plain[kJfifUnitAt], 0);
    Bytes noJfif = plain; // no JFIF header at all
    noJfif.erase(noJfif.begin() + 2, noJfif.begin() + kJfifEnd);
    struct Case {
        const char* what;
        Bytes sent;
        int unit;
        unsigned density;
    } cases[] = {
        {"aspect ratio only", plain, 1, 150},
        {"no JFIF header", noJfif, 1, 150},
        {"72 dpi of its own", withDensity(plain, 1, 72, 72), 1, 72},
        {"dots per cm of its own", withDensity(plain, 2, 59, 59), 2, 59},
    };
    const testpage::Decoded image = testpage::decodeJpeg(plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim::ScanJob job;
        job.pages.emplace_back(c.sent, 64, 48);
        first().scanner().setJob(job);
        Outcome r = zarvscan(
            {"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-r", "150", "-o", kOut + std::string("/d.jpg")});
        ASSERT_EQ(r.code, 0) << said(r);
        auto page = readFile(kOut + std::string("/d.jpg"));
        ASSERT_TRUE(page.has_value());
        testpage::Decoded d = testpage::decodeJpeg(*page);
        EXPECT_EQ(d.densityUnit, c.unit);
        EXPECT_EQ(d.xDensity, c.density);
        EXPECT_EQ(d.yDensity, c.density);
        EXPECT_EQ(d.pixels, image.pixels);
    }
}

// ---- the feeder ----

// --single feeds one sheet: one page from a simplex scanner, both sides of
// the sheet from a duplex one.
TEST_F(ZarvscanE2E, SingleFeedsOneSheetWithBothSidesOnADuplexScanner)
{
    usbsim::Document duplex;
    duplex.stack.duplex = true;
    devices[1]->scanner().loadDocument(duplex);
    first().scanner().loadDocument({});
    testpage::Scan top = testpage::areaScan(8, 75, 0, 0, 620, 110); // with the page number
    struct Case {
        usbsim::Device* device;
        const char* serial;
        std::vector<int> pages; // printed on the pages written
    } cases[] = {{devices[0], "KQ227-0001", {1}}, {devices[1], "KQ227-0002", {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::string out = kOut + std::string("/") + c.serial;
        std::vector<std::string> args{"scan", "-u", "1209:0001", "-s", c.serial, "--feeder", "--single"};
        for (auto& a : areaArgs(top))
            args.push_back(a);
        args.insert(args.end(), {"-o", out + "-%d.raw"});
        Outcome r = zarvscan(args);
        ASSERT_EQ(r.code, 0) << said(r);
        for (size_t i = 0; i < c.pages.size(); ++i) {
            top.page = c.pages[i];
            EXPECT_EQ(readFile(out + "-" + std::to_string(i + 1) + ".raw"), testpage::raw(top)) << i + 1;
        }
        EXPECT_FALSE(readFile(out + "-" + std::to_string(c.pages.size() + 1) + ".raw"));
        EXPECT_EQ(c.device->scanner().sheetsLeft(), 2) << "one sheet fed";
    }
}

// A feeder job that finds the feeder empty says so and exits with 6.
TEST_F(ZarvscanE2E, EmptyFeederIsSaidAndHasItsExitStatus)
{
    usbsim::Document usbDoc;
    usbDoc.stack.sheets = 1;
    first().scanner().loadDocument(usbDoc);
    netsim::Document netDoc;
    netDoc.stack.sheets = 1;
    net->loadDocument(netDoc);
    for (auto scanner : {std::vector<std::string>{"-u", "1209:0001", "-s", "KQ227-0001"},
                         std::vector<std::string>{"-n", kNetScanner}}) {
        SCOPED_TRACE(scanner[0]);
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), scanner.begin(), scanner.end());
        args.insert(args.end(), {"-F", "-r", "75", "-o", kOut + std::string("/f") + scanner[0] + "-%d.jpg"});
        Outcome one = zarvscan(args);
        EXPECT_EQ(one.code, 0) << said(one);
        EXPECT_NE(one.out.find("1 page(s)"), std::string::npos) << said(one);
        Outcome empty = zarvscan(args);
        EXPECT_EQ(empty.code, 6) << said(empty);
        EXPECT_NE(empty.err.find("the feeder is empty: no sheet was scanned"), std::string::npos)
            << said(empty);
    }
    // A flatbed job has a sheet to scan: one that ends without a page failed.
    first().scanner().setJob(usbsim::ScanJob{});
    Outcome none = zarvscan({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-o", kOut});
    EXPECT_EQ(none.code, 1) << said(none);
    EXPECT_NE(none.err.find("the scanner sent no page"), std::string::npos) << said(none);
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

// ---- a job that goes wrong ----

// The daemon's processes of the job die mid-page: the record replies are
// lost, which is the daemon's failure (3), not a scanner's status.
TEST_F(ZarvscanE2E, RecordStreamLostMidJobIsTheDaemonsFailure)
{
    setHeldJob();
    Program p({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-F", "-o", kOut});
    ASSERT_TRUE(first().scanner().waitForHold(kWait));
    ASSERT_TRUE(daemon->waitForDataCount(1, kWait));
    for (pid_t pid : daemon->dataProcesses())
        ::kill(pid, SIGKILL);
    for (pid_t pid : daemon->connectionProcesses())
        ::kill(pid, SIGKILL);
    int code = p.wait();
    SCOPED_TRACE(said({code, p.out, p.err}));
    EXPECT_EQ(code, 3);
    EXPECT_NE(p.err.find("record reply: connection closed"), std::string::npos);
}

// The scan directory is full before the first page begins: not a byte of
// the page reaches its spool file, and that page is still named incomplete.
TEST_F(ZarvscanE2E, PageOfAFullScanDirectoryIsNamedIncomplete)
{
    ASSERT_EQ(::mount("tmpfs", zarv::e2e::kScanDir, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    {
        std::ofstream filler(std::string(zarv::e2e::kScanDir) + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
    }
    usbsim::ScanJob job = usbsim::makeTestJob(1, false, 64, 48);
    job.recordPayload = 1000;
    first().scanner().setJob(job);
    Outcome r =
        zarvscan({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-c", "none", "-a", "64x48", "-o", kOut});
    SCOPED_TRACE(said(r));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("page 1 is incomplete"), std::string::npos);
    EXPECT_NE(r.out.find("1 page(s) in /opt/zarvscan-out, 1 of them incomplete"), std::string::npos);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{"filler"});
    ::umount2(zarv::e2e::kScanDir, MNT_DETACH);
}

// ---- USB IDs ----

TEST_F(ZarvscanE2E, UsbIdsAreFourHexDigitsAtMost)
{
    struct Case {
        const char* id;
        const char* listed; // nullptr: refused
    } cases[] = {
        {"ffff", "usb ffff: 0 scanner(s)"},
        {"ffff:ffff", "usb ffff:ffff: 0 scanner(s)"},
        {"0x1209:0x0001", "usb 1209:0001: 2 scanner(s)"},
        {"FFFF", "usb ffff: 0 scanner(s)"},
        {"10000", nullptr},
        {"1209:10000", nullptr},
        {"+12", nullptr},
        {" 12", nullptr},
        {"-1", nullptr},
        {"0x", nullptr},
        {"1209:", nullptr},
        {"12:34:56", nullptr},
    };
    for (const Case& c : cases) {
        Outcome r = zarvscan({"list", "-u", c.id});
        SCOPED_TRACE(std::string("'") + c.id + "'\n" + said(r));
        if (c.listed) {
            EXPECT_EQ(r.code, 0);
            EXPECT_NE(r.out.find(c.listed), std::string::npos);
        } else {
            EXPECT_EQ(r.code, 2);
            EXPECT_NE(r.err.find("is not VID or VID:PID in hex"), std::string::npos);
        }
    }
}

} // namespace
