/*
 * One client at a time on a USB scanner, end to end: while one connection's
 * handle holds the scanner (from its lock or start), every scanner command
 * of a second connection on the same scanner answers busy at once, and the
 * scanner hears not one request from it; once the first lets go, in any of
 * the ways a client lets go, the second locks and scans.
 *
 * Each row is a way of letting go; the second connection is checked busy
 * before it, and served after it.
 */
#include <signal.h>

#include <functional>

#include "spool_support.h"

namespace spooltest {
namespace {

using zarv::client::toSettingInfo;

struct LetGoCase {
    std::string name;
    bool startFirst;                     // the first holds by a start (a running job) instead of a lock
    std::function<void(class DeviceHold&)> letGo;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class DeviceHold : public SpoolBed, public testing::WithParamInterface<LetGoCase> {
public:
    using SpoolBed::client;
    using SpoolBed::connPid;
    using SpoolBed::dev;
    using SpoolBed::handle;
    using SpoolBed::records;
    using SpoolBed::recordsToEnd;

    // The second client: its own connection, its own handle of the same scanner.
    void connectSecond() {
        auto c = daemon->connect(kWait);
        ASSERT_TRUE(c.ok()) << describe(c.error());
        second = std::move(c).value();
        second.timeouts().record = 40s;
        auto found = second.findDevices(kVid, kPid, true);
        ASSERT_TRUE(found.ok()) << describe(found.error());
        ASSERT_EQ(found->count, 1);
        secondHandle = found->devices[0].fd;
        ASSERT_TRUE(daemon->waitForConnectionCount(2, kWait));
        for (pid_t p : daemon->connectionProcesses())
            if (p != connPid) secondPid = p;
        ASSERT_GT(secondPid, 0);
    }

    // Bulk requests the second connection process wrote to the scanner.
    size_t secondRequests() const {
        size_t n = 0;
        for (auto& t : dev->transfers())
            n += t.pid == secondPid && t.kind == usbsim::Transfer::Bulk && !t.isIn();
        return n;
    }

    // Every scanner command of the second client: start, abort, lock, unlock,
    // feeder status, power-on, scan sizes, device properties.
    std::vector<int> secondCommands() {
        std::vector<int> out;
        auto keep = [&](const zarv::client::Result<int>& r) { out.push_back(r.ok() ? *r : -1); };
        auto start = second.startScan(secondHandle);
        out.push_back(start.ok() ? start->result : -1);
        auto abort = second.abortScan(secondHandle, "");
        out.push_back(abort.ok() ? abort->result : -1);
        keep(second.lock(secondHandle, toSettingInfo({})));
        keep(second.unlock(secondHandle));
        auto feeder = second.feederStatus(secondHandle);
        out.push_back(feeder.ok() ? feeder->result : -1);
        keep(second.powerOn(secondHandle));
        keep(second.getScanSizes(secondHandle));
        auto props = second.deviceProperties(secondHandle);
        out.push_back(props.ok() ? props->result : -1);
        return out;
    }

    Client second;
    int secondHandle = -1;
    pid_t secondPid = 0;
};

const std::vector<int> kAllBusy(8, SANE_STATUS_DEVICE_BUSY);

TEST_P(DeviceHold, SecondClientIsBusyUntilTheFirstLetsGo) {
    const LetGoCase& c = GetParam();
    usbsim::ScanJob job = oneJob({pattern(3000, 4)}, 1000);
    if (c.startFirst) {
        ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 1));
        ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    } else {
        auto lock = client.lock(handle, toSettingInfo({}));
        ASSERT_TRUE(lock.ok()) << describe(lock.error());
        ASSERT_EQ(*lock, SANE_STATUS_GOOD);
    }
    ASSERT_NO_FATAL_FAILURE(connectSecond());

    EXPECT_EQ(secondCommands(), kAllBusy);
    EXPECT_EQ(secondRequests(), 0u) << "the scanner heard the second client";

    c.letGo(*this);

    dev->scanner().setJob(job);
    auto lock = second.lock(secondHandle, toSettingInfo({}));
    ASSERT_TRUE(lock.ok()) << describe(lock.error());
    EXPECT_EQ(*lock, SANE_STATUS_GOOD);
    auto run = second.runScan(secondHandle);
    ASSERT_TRUE(run.ok()) << describe(run.error());
    EXPECT_EQ(run->finalResult(), SANE_STATUS_EOF);
    EXPECT_EQ(run->records, expectedReplies(job));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceHold,
    testing::Values(
        LetGoCase{"Unlock", false,
                  [](DeviceHold& t) {
                      auto r = t.client.unlock(t.handle);
                      ASSERT_TRUE(r.ok()) << describe(r.error());
                  }},
        LetGoCase{"Close", false,
                  [](DeviceHold& t) {
                      auto r = t.client.closeDevice(t.handle);
                      ASSERT_TRUE(r.ok()) << describe(r.error());
                  }},
        LetGoCase{"Disconnect", false,
                  [](DeviceHold& t) {
                      t.client.close();
                      ASSERT_TRUE(Daemon::waitGone(t.connPid, kWait));
                  }},
        LetGoCase{"ConnectionProcessDies", false,
                  [](DeviceHold& t) {
                      ASSERT_EQ(::kill(t.connPid, SIGKILL), 0);
                      ASSERT_TRUE(Daemon::waitGone(t.connPid, kWait));
                  }},
        // Closed while its job runs, the handle holds the scanner until the
        // job is over.
        LetGoCase{"CloseThenJobEnds", true,
                  [](DeviceHold& t) {
                      // The replies of the records before the scanner's pause come first.
                      ASSERT_EQ(t.records(3).size(), 3u);
                      auto r = t.client.closeDevice(t.handle);
                      ASSERT_TRUE(r.ok()) << describe(r.error());
                      EXPECT_EQ(*r, SANE_STATUS_GOOD);
                      EXPECT_EQ(t.secondCommands(), kAllBusy) << "free while the job still runs";
                      EXPECT_EQ(t.secondRequests(), 0u);
                      t.dev->scanner().release();
                      EXPECT_EQ(t.recordsToEnd(), (std::vector<USBScanRecordRes>{
                                                      rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0),
                                                      rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0),
                                                      rec(SCAN_STATUS_END_OF_PAGE, 1, 0, 0),
                                                      rec(SCAN_STATUS_END_OF_DATA, 1, 0, SANE_STATUS_EOF)}));
                  }}),
    [](const testing::TestParamInfo<LetGoCase>& i) { return i.param.name; });

// A job on one scanner of a connection holds that scanner alone: its data
// process, forked while the connection had a handle of another scanner,
// keeps no copy of it, so closing that handle frees the other scanner while
// the job still runs.
TEST_F(DeviceHold, JobOnAnotherScannerKeepsNoHold) {
    usbsim::Device& b = addScannerB(u"HOLDB");
    auto foundB = client.findDevices(kVid, kPidB, true);
    ASSERT_TRUE(foundB.ok()) << describe(foundB.error());
    ASSERT_EQ(foundB->count, 1);
    int handleB = foundB->devices[0].fd;
    auto lock = client.lock(handle, toSettingInfo({}));
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(*lock, SANE_STATUS_GOOD);

    usbsim::ScanJob job = oneJob({pattern(3000, 6)}, 1000);
    job.fault = usbsim::ScanJob::Fault::Hold;
    job.faultAfter = 1;
    b.scanner().setJob(job);
    auto start = client.startScan(handleB);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    ASSERT_EQ(start->result, SANE_STATUS_GOOD);
    ASSERT_TRUE(b.scanner().waitForHold(kWait));
    ASSERT_EQ(records(3).size(), 3u);
    auto closed = client.closeDevice(handle);
    ASSERT_TRUE(closed.ok());

    ASSERT_NO_FATAL_FAILURE(connectSecond());
    auto second = this->second.lock(secondHandle, toSettingInfo({}));
    ASSERT_TRUE(second.ok()) << describe(second.error());
    EXPECT_EQ(*second, SANE_STATUS_GOOD) << "the job on scanner B still holds scanner A";

    b.scanner().release();
    auto rest = recordsToEnd();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().result, SANE_STATUS_EOF);
}

// One client keeps working as before: its own handle's commands go to the
// scanner while it holds it, and a second handle of its own on the same
// scanner is refused like another client's.
TEST_F(SpoolBed, HolderKeepsCommandingItsScanner) {
    auto lock = client.lock(handle, toSettingInfo({}));
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(*lock, SANE_STATUS_GOOD);
    auto props = client.deviceProperties(handle);
    ASSERT_TRUE(props.ok());
    EXPECT_EQ(props->result, SANE_STATUS_GOOD);
    auto again = client.lock(handle, toSettingInfo({}));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, SANE_STATUS_GOOD);

    auto found = client.findDevices(kVid, kPid, true);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->count, 1);
    auto other = client.deviceProperties(found->devices[0].fd);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->result, SANE_STATUS_DEVICE_BUSY);

    usbsim::ScanJob job = oneJob({pattern(2000, 5)}, 1000);
    dev->scanner().setJob(job);
    auto run = client.runScan(handle);
    ASSERT_TRUE(run.ok()) << describe(run.error());
    EXPECT_EQ(run->records, expectedReplies(job));
    auto unlock = client.unlock(handle);
    ASSERT_TRUE(unlock.ok());
    EXPECT_EQ(*unlock, SANE_STATUS_GOOD);
    auto freed = client.deviceProperties(found->devices[0].fd);
    ASSERT_TRUE(freed.ok());
    EXPECT_EQ(freed->result, SANE_STATUS_GOOD);
}

} // namespace
} // namespace spooltest
