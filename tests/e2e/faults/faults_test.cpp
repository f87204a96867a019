/*
 * Faults in the middle of scan jobs, end to end: a USB scanner unplugged or
 * stalling its endpoint mid-page, a network scanner closing its data
 * connection inside a block, the disk filling up, the scan directory
 * removed, a client that resets its connection.
 *
 * Every case runs the same two-page job (three blocks a page), holds the
 * scanner after the first block of page 1, strikes, lets the scanner go on,
 * and then checks the same things: the replies that end the job, the spool
 * files left and what they hold, what the scanner was told, that no data
 * process, stray process or stray file remains, and that the daemon goes on
 * serving: a second client is answered at once and a job on another scanner
 * of the same kind runs through. Each wait is bounded by the time-out of the
 * step it waits for plus a margin; none is a timed assertion.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsim.h"
#include "spool_support.h"

namespace spooltest {
namespace {

namespace fs = std::filesystem;
using netsim::DataJob;
using netsim::HttpKind;
using zarv::client::fieldText;
using zarv::client::scannerSocket;
using zarv::e2e::Role;

constexpr const char* kNetIp = "127.0.0.2";
constexpr const char* kNetIpB = "127.0.0.3";
// On the scan directory's file system, but outside the directory.
constexpr const char* kFiller = "/opt/kelmot/kelmot-printer-q227/filler";
constexpr size_t kBlock = 4096; // page data of one record: one whole page of the small disk
constexpr size_t kBlocksPerPage = 3;
constexpr size_t kHoldAfter = kBlocksPerPage + 1; // page 0 whole and the first block of page 1
// The longest one record may take once the scanner goes on: a USB record
// read waits 30 s, a network record's receive four times 5 s; and a margin.
constexpr auto kUsbRecordBound = 40s;
constexpr auto kNetRecordBound = 30s;
// The longest a data process takes to end after its last reply: telling the
// scanner, a USB write of 5 s or an HTTP exchange of a few 5 s steps.
constexpr auto kEndBound = 20s;

enum class Kind { Usb, Net };
enum class Fault { Unplug, Stall, CloseInBlock, DiskFull, DirRemoved, Reset };
enum class Told { Nothing, ClearHalt, Abort };

// A record reply of either layout.
struct Reply {
    int result, length, fileIndex, st;
    bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << "{result " << r.result << " length " << r.length << " fileIndex " << r.fileIndex << " st " << r.st
              << "}";
}
Reply of(const USBScanRecordRes& r) { return {r.result, r.dataSize, r.fileIndex, r.st}; }
Reply of(const TCPRecordRes& r) { return {r.result, r.bufferLen, r.fileIndex, r.st}; }

struct FaultCase {
    const char* name;
    Kind kind;
    Fault fault;
    std::vector<Reply> tail; // after the fault, up to the reply that ends the job; none when the client is gone
    size_t page1Kept;        // bytes of page 1 in its spool file
    bool dirGone;            // no spool file can be left: the scan directory went
    Told told;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr int kBlockLen = static_cast<int>(kBlock);
constexpr int kEnd = SCAN_STATUS_END_OF_DATA, kEndPage = SCAN_STATUS_END_OF_PAGE;

const FaultCase kCases[] = {
    {"UsbUnplugMidPage", Kind::Usb, Fault::Unplug, {{SANE_STATUS_IO_ERROR, 0, 2, 0}}, kBlock, false, Told::Nothing},
    {"UsbStalledEndpointMidPage", Kind::Usb, Fault::Stall,
     {{0, kBlockLen, 2, 0}, {0, kBlockLen, 2, 0}, {0, 0, 2, kEndPage}, {SANE_STATUS_EOF, 0, 2, kEnd}},
     kBlocksPerPage * kBlock, false, Told::ClearHalt},
    {"UsbDiskFullMidPage", Kind::Usb, Fault::DiskFull,
     {{SANE_STATUS_IO_ERROR, kBlockLen, 2, 0}, {SANE_STATUS_IO_ERROR, kBlockLen, 2, 0}, {0, 0, 2, kEndPage},
      {SANE_STATUS_EOF, 0, 2, kEnd}},
     kBlock, false, Told::Nothing},
    {"UsbScanDirRemovedMidPage", Kind::Usb, Fault::DirRemoved, {{SANE_STATUS_ACCESS_DENIED, 0, 2, 0}}, 0, true,
     Told::Abort},
    {"UsbClientResetMidPage", Kind::Usb, Fault::Reset, {}, 2 * kBlock, false, Told::Abort},
    {"NetCloseInsideABlock", Kind::Net, Fault::CloseInBlock, {{SANE_STATUS_IO_ERROR, 0, 2, 0}}, kBlock, false,
     Told::Nothing},
    {"NetDiskFullMidPage", Kind::Net, Fault::DiskFull,
     {{SANE_STATUS_IO_ERROR, kBlockLen, 2, 0}, {SANE_STATUS_IO_ERROR, kBlockLen, 2, 0},
      {SANE_STATUS_EOF, 0, 2, kEnd}},
     kBlock, false, Told::Nothing},
    {"NetScanDirRemovedMidPage", Kind::Net, Fault::DirRemoved, {{SANE_STATUS_ACCESS_DENIED, 0, 2, 0}}, 0, true,
     Told::Abort},
    {"NetClientResetMidPage", Kind::Net, Fault::Reset, {}, 2 * kBlock, false, Told::Abort},
};

// Fills the file system of the scan directory to its last byte.
bool fillDisk() {
    int fd = ::open(kFiller, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    Bytes chunk(kBlock, 0);
    ssize_t n;
    while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
    }
    bool full = n < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
}

std::set<std::string> scanDirSet() {
    auto v = Daemon::scanDirEntries();
    return {v.begin(), v.end()};
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// A spool file path as the file system names it, from a job base name.
std::string spoolPath(const std::string& base, int page) {
    std::string named = zarv::e2e::kScanDirAsNamed;
    return std::string(zarv::e2e::kScanDir) + base.substr(named.size()) + "_" + std::to_string(page) + ".tmp";
}

class Faults : public SpoolBed, public testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override {
        SpoolBed::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        devB = &addScannerB(u"FAULTS02");
        if (GetParam().kind == Kind::Net) {
            net = std::make_unique<netsim::Scanner>(kNetIp);
            netB = std::make_unique<netsim::Scanner>(kNetIpB);
        }
        auto c = daemon->connect(kWait);
        ASSERT_TRUE(c.ok()) << describe(c.error());
        other = std::move(c).value();
        ASSERT_TRUE(daemon->waitForConnectionCount(2, kWait));
        for (size_t i = 0; i < kBlocksPerPage; ++i) {
            page0.push_back(pattern(kBlock, static_cast<uint8_t>(i)));
            page1.push_back(pattern(kBlock, static_cast<uint8_t>(10 + i)));
        }
    }
    void TearDown() override {
        other.close();
        SpoolBed::TearDown();
        net.reset();
        netB.reset();
    }

    static Bytes joined(const std::vector<Bytes>& blocks) {
        Bytes out;
        for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
        return out;
    }

    // Starts the job, reads its replies up to the hold and returns them.
    std::vector<Reply> startHeld(Fault fault) {
        std::vector<Reply> got;
        if (GetParam().kind == Kind::Usb) {
            usbsim::ScanJob job = oneJob({joined(page0), joined(page1)}, kBlock);
            startHeldJob(job, kHoldAfter);
            if (HasFatalFailure()) return got;
            EXPECT_TRUE(dev->scanner().waitForHold(kWait));
            EXPECT_TRUE(dev->waitForPendingRead(kWait)) << "the data process does not wait for the next record";
            for (auto& r : records(2 + kHoldAfter + 2)) got.push_back(of(r));
            dataPid = soleDataProcess();
            return got;
        }
        DataJob job;
        job.page();
        for (auto& b : page0) job.data(b);
        job.page().data(page1[0]).hold();
        if (fault == Fault::CloseInBlock) {
            job.closeInBlock(kBlock, kBlock / 4);
        } else {
            for (size_t i = 1; i < kBlocksPerPage; ++i) job.data(page1[i]);
            job.done();
        }
        net->scriptData(job);
        auto start = client.startNetworkScan(scannerSocket(kNetIp), zarv::client::toSettingInfo({}));
        EXPECT_TRUE(start.ok()) << describe(start.error());
        if (!start.ok()) return got;
        EXPECT_EQ(start->result, SANE_STATUS_GOOD);
        EXPECT_EQ(fieldText(start->fileName, sizeof start->fileName), baseName(0));
        for (size_t i = 0; i < 1 + kBlocksPerPage + 2; ++i) {
            auto r = client.nextNetworkRecord(kNetRecordBound);
            EXPECT_TRUE(r.ok()) << "record reply " << i << ": " << describe(r.error());
            if (!r.ok()) break;
            got.push_back(of(*r));
        }
        dataPid = soleDataProcess();
        return got;
    }

    // The replies of the common job before its hold.
    std::vector<Reply> expectedHead() const {
        std::vector<Reply> out;
        if (GetParam().kind == Kind::Usb) out.push_back({0, 0, 0, SCAN_STATUS_BEGIN_OF_SCAN});
        out.push_back({0, 0, 0, SCAN_STATUS_BEGIN_OF_PAGE});
        for (size_t i = 0; i < kBlocksPerPage; ++i) out.push_back({0, kBlockLen, 1, 0});
        if (GetParam().kind == Kind::Usb) out.push_back({0, 0, 1, kEndPage});
        out.push_back({0, 0, 1, SCAN_STATUS_BEGIN_OF_PAGE});
        out.push_back({0, kBlockLen, 2, 0});
        return out;
    }

    void strike(Fault fault) {
        switch (fault) {
        case Fault::Unplug: dev->unplug(); break;
        case Fault::Stall: dev->setStall(usbsim::kEpIn, true); break;
        case Fault::CloseInBlock: break; // the scanner's own script
        case Fault::DiskFull: ASSERT_TRUE(fillDisk()) << std::strerror(errno); break;
        case Fault::DirRemoved: {
            std::error_code ec;
            fs::remove_all(zarv::e2e::kScanDir, ec);
            ASSERT_FALSE(ec) << ec.message();
            break;
        }
        case Fault::Reset: {
            struct linger reset{1, 0};
            ASSERT_EQ(::setsockopt(client.socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
            client.close();
            ASSERT_TRUE(Daemon::waitGone(connPid, kWait)) << "the connection process outlived its reset";
            break;
        }
        }
    }

    void goOn() {
        if (GetParam().kind == Kind::Usb) dev->scanner().release();
        else net->release();
    }

    std::vector<Reply> tail(size_t n) {
        std::vector<Reply> got;
        for (size_t i = 0; i < n; ++i) {
            if (GetParam().kind == Kind::Usb) {
                auto r = client.nextRecord(kUsbRecordBound);
                EXPECT_TRUE(r.ok()) << "record reply " << i << " after the fault: " << describe(r.error());
                if (!r.ok()) break;
                got.push_back(of(*r));
            } else {
                auto r = client.nextNetworkRecord(kNetRecordBound);
                EXPECT_TRUE(r.ok()) << "record reply " << i << " after the fault: " << describe(r.error());
                if (!r.ok()) break;
                got.push_back(of(*r));
            }
        }
        return got;
    }

    bool usbClearedHalt() const {
        for (auto& t : dev->transfers())
            if (t.kind == usbsim::Transfer::ClearHalt && t.ep == usbsim::kEpIn && t.result == 0) return true;
        return false;
    }
    size_t netAbortPosts() const {
        size_t n = 0;
        for (auto& r : net->httpRequests()) n += r.kind == HttpKind::ScanAbort;
        return n;
    }

    // Daemon processes: the main one and `connections` connection processes.
    void expectOnly(size_t connections) {
        size_t conns = 0;
        for (auto& p : daemon->processes()) {
            EXPECT_TRUE(p.role == Role::Main || p.role == Role::Connection)
                << "process " << p.pid << " is a " << zarv::e2e::roleName(p.role) << " process";
            conns += p.role == Role::Connection;
        }
        EXPECT_EQ(conns, connections);
    }

    // A whole job on the other scanner of the kind, through the second client;
    // its pages are checked and deleted again.
    void jobOnOtherScanner() {
        const std::vector<Bytes> pages{pattern(9000, 31), pattern(5000, 32)};
        std::string base;
        if (GetParam().kind == Kind::Usb) {
            auto found = other.findDevices(kVid, kPidB, true);
            ASSERT_TRUE(found.ok()) << describe(found.error());
            ASSERT_EQ(found->count, 1);
            devB->scanner().setJob(oneJob(pages, kBlock));
            auto run = other.runScan(found->devices[0].fd);
            ASSERT_TRUE(run.ok()) << describe(run.error());
            EXPECT_EQ(run->start.result, SANE_STATUS_GOOD);
            EXPECT_EQ(run->finalResult(), SANE_STATUS_EOF);
            EXPECT_TRUE(run->incompletePages().empty());
            base = fieldText(run->start.fileName, sizeof run->start.fileName);
        } else {
            netB->scriptData(netsim::pagesJob(pages, kBlock));
            auto run = other.runNetworkScan(scannerSocket(kNetIpB), zarv::client::toSettingInfo({}));
            ASSERT_TRUE(run.ok()) << describe(run.error());
            EXPECT_EQ(run->start.result, SANE_STATUS_GOOD);
            EXPECT_EQ(run->finalResult(), SANE_STATUS_EOF);
            EXPECT_TRUE(run->incompletePages().empty());
            base = fieldText(run->start.fileName, sizeof run->start.fileName);
        }
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(readFile(spoolPath(base, p)), pages[p]) << "page " << p << " of the job on the other scanner";
            ASSERT_TRUE(other.deleteFile(spoolPath(base, p)).ok());
        }
        // The deletion has no reply: the next command's shows it was done.
        auto answer = other.closeDevice(kUnusedHandle);
        ASSERT_TRUE(answer.ok()) << describe(answer.error());
        EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    }

    Client other;
    usbsim::Device* devB = nullptr;
    std::unique_ptr<netsim::Scanner> net, netB;
    std::vector<Bytes> page0, page1; // in blocks
    pid_t dataPid = 0;               // of the job that meets the fault
};

TEST_P(Faults, JobEndsAsStatedAndTheDaemonServesOn) {
    const FaultCase& c = GetParam();
    EXPECT_EQ(startHeld(c.fault), expectedHead());
    ASSERT_FALSE(HasFailure()) << "the job did not come to its hold";

    ASSERT_NO_FATAL_FAILURE(strike(c.fault));
    goOn();
    EXPECT_EQ(tail(c.tail.size()), c.tail);
    if (c.fault != Fault::Reset) {
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "replies after the end";
    }

    // The data process is gone, and what it spooled is where it was stated.
    ASSERT_GT(dataPid, 0);
    EXPECT_TRUE(Daemon::waitGone(dataPid, kEndBound)) << "the data process outlived its job";
    if (c.dirGone) {
        EXPECT_FALSE(exists(zarv::e2e::kScanDir));
    } else {
        EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0), pageName(0, 1)}));
        EXPECT_EQ(readFile(pagePath(0, 0)), joined(page0));
        EXPECT_EQ(readFile(pagePath(0, 1)), prefix(joined(page1), c.page1Kept));
    }

    // What the scanner heard about it.
    if (c.kind == Kind::Usb) {
        EXPECT_EQ(scannerSawAbort(), c.told == Told::Abort);
        EXPECT_EQ(usbClearedHalt(), c.told == Told::ClearHalt);
    } else {
        EXPECT_EQ(netAbortPosts(), c.told == Told::Abort ? 1u : 0u);
    }
    expectOnly(c.fault == Fault::Reset ? 1 : 2);

    // What the fault took is given back, and the daemon serves on: the second
    // client first, then the faulty job's own connection, then a new job.
    std::error_code ec;
    fs::remove(kFiller, ec);
    fs::create_directories(zarv::e2e::kScanDir, ec);
    auto answer = other.closeDevice(kUnusedHandle);
    ASSERT_TRUE(answer.ok()) << describe(answer.error());
    EXPECT_EQ(*answer, SANE_STATUS_GOOD);
    if (c.fault != Fault::Reset) expectConnectionServes();
    ASSERT_NO_FATAL_FAILURE(jobOnOtherScanner());

    std::set<std::string> left;
    if (!c.dirGone) left = {pageName(0, 0), pageName(0, 1)};
    EXPECT_EQ(scanDirSet(), left) << "stray spool files";
    expectOnly(c.fault == Fault::Reset ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace spooltest
