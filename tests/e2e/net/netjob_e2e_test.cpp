/*
 * Network scan jobs end to end: a client starts jobs on the real daemon
 * (code 14), which posts the form to the simulated network scanner, reads the
 * job from its port 2080 into spool files and answers with record replies in
 * the network layout; aborts (code 15) post the abort, end the job and delete
 * its files. A simulated USB scanner beside it runs USB jobs on the same
 * connection.
 *
 * Expected replies are written out here from the job the scanner sends, and
 * spool file names from the connection process's id.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsim.h"
#include "spool_support.h"
#include "testpage.h"

namespace {

using namespace spooltest;
using netsim::DataJob;
using netsim::HttpKind;
using zarv::client::fieldText;
using zarv::client::scannerSocket;
using zarv::e2e::waitUntil;

constexpr const char* kScannerIp = "127.0.0.2";
constexpr ScanStatus kPage = SCAN_STATUS_BEGIN_OF_PAGE;
constexpr ScanStatus kData = SCAN_STATUS_OPERATION_CONTINUOUS;

std::set<std::string> scanDirSet()
{
    auto v = Daemon::scanDirEntries();
    return {v.begin(), v.end()};
}

class NetJob : public SpoolBed
{
protected:
    void SetUp() override
    {
        SpoolBed::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        scanner = std::make_unique<netsim::Scanner>(kScannerIp);
        client.timeouts().record = 40s;
    }
    void TearDown() override
    {
        SpoolBed::TearDown();
        scanner.reset();
    }

    // Starts `job` on the scanner; `previous` is the tcpFromScanner to name.
    TCPScanStartRes start(const DataJob& job, int previous = -1)
    {
        scanner->scriptData(job);
        return startOnly(previous);
    }
    TCPScanStartRes startOnly(int previous = -1)
    {
        auto r = client.startNetworkScan(scannerSocket(kScannerIp, previous),
                                         zarv::client::toSettingInfo(zarv::client::ScanSettings{}));
        EXPECT_TRUE(r.ok()) << describe(r.error());
        return r.ok() ? *r : TCPScanStartRes{};
    }
    // Whether the scanner saw the daemon close data connection `i`.
    bool dataConnectionClosed(size_t i)
    {
        return waitUntil(
            [&] {
                auto c = scanner->connections(netsim::kDataPort);
                return c.size() > i && c[i].ended && c[i].peerClosed;
            },
            kWait);
    }
    bool dataConnectionOpen(size_t i)
    {
        auto c = scanner->connections(netsim::kDataPort);
        return c.size() > i && !c[i].peerClosed && !c[i].ended;
    }
    size_t abortPosts() const
    {
        size_t n = 0;
        for (auto& r : scanner->httpRequests())
            n += r.kind == HttpKind::ScanAbort;
        return n;
    }

    std::unique_ptr<netsim::Scanner> scanner;
};

TEST_F(NetJob, ThreePageJobSpoolsEachPageByteForByte)
{
    std::vector<Bytes> pages;
    for (int p = 0; p < 3; ++p)
        pages.push_back(testpage::page(p, true, 320, 240));
    const size_t block = 4000;
    auto s = start(netsim::pagesJob(pages, block));
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    EXPECT_GT(s.socketDataFd, 2);
    EXPECT_EQ(fieldText(s.fileName, sizeof s.fileName), baseName(0));

    EXPECT_EQ(netRecordsToEnd(), expectedNetReplies(pages, block));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        auto data = readFile(pagePath(0, p));
        ASSERT_TRUE(data.has_value());
        EXPECT_TRUE(*data == pages[p]) << "spool file differs from the page sent (" << data->size() << " of "
                                       << pages[p].size() << " bytes)";
    }
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0), pageName(0, 1), pageName(0, 2)}));
    EXPECT_TRUE(dataConnectionClosed(0)) << "the ended job's data connection stays open";
    expectConnectionServes();
}

struct FirstRecordCase {
    std::string name;
    DataJob job;
    std::vector<TCPRecordRes> replies;
    std::vector<Bytes> files; // page 0, 1, ... as spooled
};

void PrintTo(const FirstRecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetJobRecords : public NetJob, public testing::WithParamInterface<FirstRecordCase>
{
};

// The first record opens page 0 whatever it carries.
TEST_P(NetJobRecords, RepliesAndFiles)
{
    const FirstRecordCase& c = GetParam();
    auto s = start(c.job);
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecordsToEnd(), c.replies);
    std::set<std::string> names;
    for (size_t p = 0; p < c.files.size(); ++p) {
        names.insert(pageName(0, static_cast<int>(p)));
        auto data = readFile(pagePath(0, static_cast<int>(p)));
        ASSERT_TRUE(data.has_value()) << "page " << p;
        EXPECT_EQ(*data, c.files[p]) << "page " << p;
    }
    EXPECT_EQ(scanDirSet(), names);
    expectConnectionServes();
}

const Bytes kA = pattern(3000, 1), kB = pattern(70000, 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, NetJobRecords,
    testing::Values(FirstRecordCase{"EndMarkerFirst", DataJob().done(), {netRec(5, 0, 0, kPage)}, {Bytes{}}},
                    FirstRecordCase{"DataWithoutPageMarker",
                                    DataJob().data(kA).page().data(kB).done(),
                                    {netRec(0, 3000, 0, kPage), netRec(0, 0, 1, kPage),
                                     netRec(0, 70000, 2, kData), netRec(5, 0, 2, SCAN_STATUS_END_OF_DATA)},
                                    {kA, kB}},
                    FirstRecordCase{"CancelMidPage",
                                    DataJob().page().data(kA).cancel(),
                                    {netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData),
                                     netRec(2, 0, 1, SCAN_STATUS_ABORTED_BY_DEVICE)},
                                    {kA}},
                    FirstRecordCase{
                        "CloseInsideABlock",
                        DataJob().page().data(kA).closeInBlock(5000, 1200),
                        {netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData), netRec(9, 0, 1, kData)},
                        {kA}},
                    FirstRecordCase{"LateSecondHalf",
                                    DataJob().page().lateSecondHalf(6s).data(kB).done(),
                                    {netRec(0, 0, 0, kPage), netRec(0, 70000, 1, kData),
                                     netRec(5, 0, 1, SCAN_STATUS_END_OF_DATA)},
                                    {kB}}),
    [](const testing::TestParamInfo<FirstRecordCase>& i) { return i.param.name; });

// Eleven refused connection attempts take about 5.5 s: a test of its own.
TEST_F(NetJob, ElevenRefusedDataConnectionsGiveIoError)
{
    scanner.reset();
    scanner = std::make_unique<netsim::Scanner>(kScannerIp, std::vector<uint16_t>{netsim::kHttpPort});
    auto s = startOnly();
    EXPECT_EQ(s.result, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(s.socketDataFd, -1);
    EXPECT_EQ(fieldText(s.fileName, sizeof s.fileName), baseName(0));
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "a record reply after a failed start";
    EXPECT_TRUE(scanDirSet().empty());
    EXPECT_TRUE(daemon->dataProcesses().empty());
    expectConnectionServes();
}

// Once a job has ended, the daemon closes its data connection by itself,
// without waiting for the client's next command, and the number no longer
// names it: a later start that names it runs as any other.
TEST_F(NetJob, EndedJobsDataConnectionIsClosedAndItsNumberNamesNothing)
{
    auto first = start(DataJob().page().data(kA).done());
    ASSERT_EQ(first.result, SANE_STATUS_GOOD);
    ASSERT_EQ(netRecordsToEnd().size(), 3u);
    EXPECT_TRUE(dataConnectionClosed(0)) << "the ended job's data connection stays open";

    auto second = start(DataJob().page().data(kB).done(), first.socketDataFd);
    ASSERT_EQ(second.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecordsToEnd(),
              (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 70000, 1, kData),
                                         netRec(5, 0, 1, SCAN_STATUS_END_OF_DATA)}));
    EXPECT_EQ(readFile(pagePath(1, 0)), kB);
    EXPECT_EQ(readFile(pagePath(0, 0)), kA);
    expectConnectionServes();
}

// A client that never names a data connection (-1, as the protocol allows)
// runs more jobs on one connection than it may keep data connections open:
// every job runs, and the scanner sees each job's data connection closed.
TEST_F(NetJob, JobsNamingNoDataConnectionEachCloseTheirOwn)
{
    constexpr size_t kJobs = 20;
    for (size_t i = 0; i < kJobs; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        auto s = start(DataJob().page().data(kA).done(), -1);
        ASSERT_EQ(s.result, SANE_STATUS_GOOD);
        ASSERT_EQ(netRecordsToEnd(),
                  (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData),
                                             netRec(5, 0, 1, SCAN_STATUS_END_OF_DATA)}));
        EXPECT_EQ(readFile(pagePath(static_cast<int>(i), 0)), kA);
        ASSERT_TRUE(dataConnectionClosed(i)) << "data connection " << i << " stays open";
    }
    expectConnectionServes();
}

// A start that names the data connection of a job still running closes the
// connection process's copy only: that job runs on to its end, and an abort
// that names the new job's data connection (often the same number) ends the
// new job alone.
TEST_F(NetJob, StartNamingARunningJobLeavesItRunning)
{
    auto first = start(DataJob().page().data(kA).hold().data(kB).done());
    ASSERT_EQ(first.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecords(2), (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData)}));

    auto second = start(DataJob().page().data(kA).hold().done(), first.socketDataFd);
    ASSERT_EQ(second.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecords(2), (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData)}));
    ASSERT_TRUE(daemon->waitForDataCount(2, kWait));
    EXPECT_TRUE(dataConnectionOpen(0)) << "the first job's data process still reads its connection";

    auto abort = client.abortNetworkScan(scannerSocket(kScannerIp, second.socketDataFd), baseName(1));
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_TRUE(waitUntil([&] { return daemon->dataProcesses().size() == 1; }, kWait));
    EXPECT_TRUE(dataConnectionClosed(1));
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0)}));

    scanner->release();
    EXPECT_EQ(netRecordsToEnd(), (std::vector<TCPRecordRes>{netRec(0, 70000, 1, kData),
                                                            netRec(5, 0, 1, SCAN_STATUS_END_OF_DATA)}));
    Bytes whole = kA;
    whole.insert(whole.end(), kB.begin(), kB.end());
    EXPECT_EQ(readFile(pagePath(0, 0)), whole);
}

// A descriptor that is no data connection of this connection is never closed
// on the client's word: the device handle stays usable after a start and an
// abort that name it.
TEST_F(NetJob, NamedDeviceHandleIsNeverClosed)
{
    auto s = start(DataJob().done(), handle);
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    ASSERT_EQ(netRecordsToEnd().size(), 1u);
    auto abort = client.abortNetworkScan(scannerSocket(kScannerIp, handle), "");
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_EQ(abortPosts(), 1u) << "the abort is posted all the same";
    auto props = client.deviceProperties(handle);
    ASSERT_TRUE(props.ok()) << describe(props.error());
    EXPECT_EQ(props->result, SANE_STATUS_GOOD) << "the device handle was closed";
}

TEST_F(NetJob, AbortMidScanEndsTheJobAndDeletesItsFiles)
{
    auto s = start(DataJob().page().data(kA).hold().data(kB).done());
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecords(2), (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData)}));
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);
    ASSERT_TRUE(exists(pagePath(0, 0)));

    auto abort = client.abortNetworkScan(scannerSocket(kScannerIp, s.socketDataFd), baseName(0));
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_TRUE(abort->records.empty());
    EXPECT_EQ(abortPosts(), 1u);
    EXPECT_TRUE(Daemon::waitGone(data, kWait)) << "data process survived the abort";
    EXPECT_TRUE(dataConnectionClosed(0)) << "both copies of the data connection are closed";
    EXPECT_TRUE(scanDirSet().empty());
    expectConnectionServes();
}

TEST_F(NetJob, AbortWithEmptyNameEndsTheJobButDeletesNothing)
{
    auto s = start(DataJob().page().data(kA).hold().data(kB).done());
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    ASSERT_EQ(netRecords(2).size(), 2u);
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);

    auto abort = client.abortNetworkScan(scannerSocket(kScannerIp, s.socketDataFd), "");
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_EQ(abortPosts(), 1u);
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0)}));
    EXPECT_EQ(readFile(pagePath(0, 0)), kA);
}

// The abort's post meets a scanner that never answers, and the scanner
// sends the rest of the page at line rate meanwhile: the job has ended
// before the post went out, so nothing of that rest reaches the spool file.
TEST_F(NetJob, StalledAbortPostSpoolsNothingMore)
{
    const Bytes rest = pattern(8 << 20, 3);
    scanner->scriptHttp(HttpKind::ScanAbort, netsim::Reply::silence());
    auto s = start(DataJob().page().data(kA).hold().pageData(rest, 64 << 10).done());
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    ASSERT_EQ(netRecords(2).size(), 2u);
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);

    // An empty name deletes nothing, so the file shows all that was written.
    TCPScanAbortReq req{};
    req.socket = scannerSocket(kScannerIp, s.socketDataFd);
    ASSERT_TRUE(client.sendCommand(TCP_SCAN_ABORT, req).ok());
    ASSERT_TRUE(waitUntil([&] { return abortPosts() == 1; }, kWait)) << "the abort was not posted";
    scanner->release(); // the rest of the page goes out while the post waits

    auto result = client.readResult(kWait * 3);
    ASSERT_TRUE(result.ok()) << describe(result.error());
    EXPECT_EQ(*result, SANE_STATUS_IO_ERROR) << "the post had no answer";
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
    auto spooled = readFile(pagePath(0, 0));
    ASSERT_TRUE(spooled.has_value());
    EXPECT_EQ(spooled->size(), kA.size()) << "page data spooled after the abort was asked";
    EXPECT_TRUE(*spooled == kA);
    EXPECT_TRUE(dataConnectionClosed(0));
    expectConnectionServes();
}

// ---- a USB job and a network job on one connection ----

// The USB job's replies up to its hold point: begin of scan, begin of page,
// `n` data records.
std::vector<USBScanRecordRes> usbPrefix(const usbsim::ScanJob& job, size_t n)
{
    auto all = expectedReplies(job);
    return {all.begin(), all.begin() + static_cast<long>(n + 2)};
}

// A held USB job and a held network job on one connection; one of them is
// aborted, and the other goes on to its end as if nothing had happened.
struct MixedAbortCase {
    const char* name;
    bool abortsNetwork; // else the USB job is aborted
};

void PrintTo(const MixedAbortCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetJobMixedAbort : public NetJob, public testing::WithParamInterface<MixedAbortCase>
{
};

TEST_P(NetJobMixedAbort, TheOtherJobGoesOnUntouched)
{
    const bool net = GetParam().abortsNetwork;
    usbsim::ScanJob usbJob = oneJob({pattern(5000, net ? 7 : 8)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(usbJob, 2));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    EXPECT_EQ(records(4), usbPrefix(usbJob, 2));

    auto s = start(DataJob().page().data(kA).hold().data(kB).done());
    ASSERT_EQ(s.result, SANE_STATUS_GOOD);
    EXPECT_EQ(netRecords(2), (std::vector<TCPRecordRes>{netRec(0, 0, 0, kPage), netRec(0, 3000, 1, kData)}));
    ASSERT_TRUE(daemon->waitForDataCount(2, kWait));

    if (net) {
        auto abort = client.abortNetworkScan(scannerSocket(kScannerIp, s.socketDataFd), baseName(1));
        ASSERT_TRUE(abort.ok()) << describe(abort.error());
        EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
        EXPECT_TRUE(abort->records.empty());
        EXPECT_TRUE(dataConnectionClosed(0));
    } else {
        // The USB scanner may answer its abort with a record that the USB
        // job still replies to before it is killed; the network job sends
        // nothing.
        auto abort = client.abortScan(handle, baseName(0));
        ASSERT_TRUE(abort.ok()) << describe(abort.error());
        EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
        EXPECT_TRUE(scannerSawAbort());
    }
    EXPECT_TRUE(waitUntil([&] { return daemon->dataProcesses().size() == 1; }, kWait));
    if (net) {
        EXPECT_FALSE(scannerSawAbort()) << "the USB scanner was told to abort";
    } else {
        EXPECT_EQ(abortPosts(), 0u) << "the network scanner was told to abort";
        EXPECT_TRUE(dataConnectionOpen(0));
    }
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{net ? pageName(0, 0) : pageName(1, 0)}));

    if (net) {
        dev->scanner().release();
        auto all = expectedReplies(usbJob);
        EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(all.begin() + 4, all.end()));
        EXPECT_EQ(readFile(pagePath(0, 0)), usbJob.pages[0].data);
    } else {
        scanner->release();
        EXPECT_EQ(netRecordsToEnd(), (std::vector<TCPRecordRes>{netRec(0, 70000, 1, kData),
                                                                netRec(5, 0, 1, SCAN_STATUS_END_OF_DATA)}));
        Bytes whole = kA;
        whole.insert(whole.end(), kB.begin(), kB.end());
        EXPECT_EQ(readFile(pagePath(1, 0)), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(, NetJobMixedAbort,
                         testing::Values(MixedAbortCase{"NetworkAbortLeavesTheUsbJobUntouched", true},
                                         MixedAbortCase{"UsbAbortLeavesTheNetworkJobUntouched", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
