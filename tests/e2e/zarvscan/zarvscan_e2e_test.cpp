/*
 * zarvscan as its users run it: the real program against the real daemon,
 * two simulated USB scanners and a simulated network scanner on 127.0.0.2,
 * all in this test's sandbox. Each test checks what the program printed, its
 * exit status, and what the scanners and the scan directory saw.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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
    EXPECT_EQ(r.code, 1) << "one network scanner did not answer";
    EXPECT_NE(r.err.find("summary of 127.0.0.9: SANE_STATUS_IO_ERROR (9)"), std::string::npos);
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

    // A scanner that is not there: the daemon's status, named, and exit 1.
    Outcome gone = zarvscan({"status", "-n", kNobody});
    EXPECT_EQ(gone.code, 1) << said(gone);
    EXPECT_NE(gone.err.find("feeder status of 127.0.0.9: SANE_STATUS_IO_ERROR (9)"), std::string::npos)
        << said(gone);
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
        EXPECT_EQ(*page, job.pages[i].data) << "page " << i + 1 << " differs from what the scanner sent";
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
TEST_F(ZarvscanE2E, ThousandPageFeederJobLeavesNoSpoolFile) {
    constexpr int kPages = 1000;
    first().scanner().setJob(usbsim::makeTestJob(kPages, false, 8, 8));
    Outcome r = zarvscan({"scan", "-u", "1209:0001", "-s", "KQ227-0001", "-F", "-o", kOut});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("scan end: SANE_STATUS_EOF (5), " + std::to_string(kPages) + " page(s)"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(requestsWithCode(kCodeUnlock).size(), 1u);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries().size(), 0u) << "spool files left";
}

// A network scanner that answers its scan start late (the daemon's first
// receive for RESULT times out): zarvscan says what it waits for and scans.
TEST_F(ZarvscanE2E, LateNetworkScanStartIsWaitedForWithANotice) {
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
    // Uncompressed data goes to a .raw file of the directory.
    EXPECT_EQ(j["pages"][0]["file"], std::string(kOut) + "/page-1.raw");
    EXPECT_EQ(j["pages"][0]["bytes"], job.pages[0].data.size());
    EXPECT_EQ(readFile(std::string(kOut) + "/page-1.raw"), job.pages[0].data);
}

// Ctrl-C during a scan: the abort goes to the daemon, which tells the
// scanner and removes the job's spool files; zarvscan exits with 130.
TEST_F(ZarvscanE2E, InterruptedScanAbortsTheJobAndRemovesItsSpoolFiles)
{
    usbsim::ScanJob job = usbsim::makeTestJob(2, false, 64, 48);
    job.recordPayload = 1000;
    job.fault = usbsim::ScanJob::Fault::Hold;
    job.faultAfter = 3;
    first().scanner().setJob(job);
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

} // namespace
