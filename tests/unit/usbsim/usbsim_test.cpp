/*
 * Tests of the usbfs stand-in itself, through the real path a daemon takes:
 * open the node file, issue raw usbfs ioctls, and let the linked-in bridge
 * carry them to a Bus in this process. Each test runs in a sandbox of its
 * own, so /dev/bus/usb and /opt are private.
 */
#include "procfs.h"
#include "testpage.h"
#include "usbsim.h"
#include "usbcommanddef.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace usbsim;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 10s; // bound for waits on events that must come

struct Result {
    int rc;
    int err;
    Bytes data;
};

Result bulkIn(int fd, unsigned len, unsigned timeoutMs = 2000)
{
    Bytes buf(len);
    usbdevfs_bulktransfer bt{kEpIn, len, timeoutMs, buf.data()};
    errno = 0;
    int rc = ioctl(fd, USBDEVFS_BULK, &bt);
    int err = errno;
    buf.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return {rc, rc < 0 ? err : 0, buf};
}

Result bulkOut(int fd, Bytes data)
{
    usbdevfs_bulktransfer bt{kEpOut, static_cast<unsigned>(data.size()), 2000, data.data()};
    errno = 0;
    int rc = ioctl(fd, USBDEVFS_BULK, &bt);
    return {rc, rc < 0 ? errno : 0, {}};
}

Result stringDesc(int fd, uint8_t index, uint16_t wLength = 255)
{
    Bytes buf(wLength);
    usbdevfs_ctrltransfer ct{0x80, 6, static_cast<uint16_t>(0x0300 + index), 0, wLength, 1000, buf.data()};
    errno = 0;
    int rc = ioctl(fd, USBDEVFS_CONTROL, &ct);
    int err = errno;
    buf.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return {rc, rc < 0 ? err : 0, buf};
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

class UsbSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(kSocketEnv, "/opt/usbsim-test/bus.sock", 1);
        bus = std::make_unique<Bus>("/opt/usbsim-test/bus.sock");
        DeviceConfig config;
        config.manufacturer = u"Kelmot";
        config.product = u"Q227";
        config.serial = u"SN\u00e9\u20ac1"; // a Latin-1 and a wider character
        dev = &bus->add(config);
        fd = open(dev->node().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << dev->node();
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    std::unique_ptr<Bus> bus;
    Device* dev = nullptr;
    int fd = -1;
};

TEST_F(UsbSim, ReadsTakeAtMostOneMessageAndKeepItsRest)
{
    Bytes big = pattern(700, 1), record = scanRecord(9);
    dev->queueIn(big);
    dev->queueIn(record);

    // A 512-byte chunked read of a 700-byte message: 512, then the short 188.
    Result a = bulkIn(fd, 512), b = bulkIn(fd, 512);
    ASSERT_EQ(a.rc, 512);
    ASSERT_EQ(b.rc, 188);
    Bytes joined = a.data;
    joined.insert(joined.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(joined, big);

    // An 8-byte header read leaves the 23 body bytes of the same message.
    Result h = bulkIn(fd, 8), body = bulkIn(fd, 200);
    ASSERT_EQ(h.rc, 8);
    ASSERT_EQ(body.rc, 23);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), h.data);
    EXPECT_EQ(Bytes(record.begin() + 8, record.end()), body.data);

    auto log = dev->transfers();
    ASSERT_EQ(log.size(), 4u);
    unsigned asked[] = {512, 512, 8, 200};
    int moved[] = {512, 188, 8, 23};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].kind, Transfer::Bulk);
        EXPECT_EQ(log[i].ep, kEpIn);
        EXPECT_EQ(log[i].requested, asked[i]);
        EXPECT_EQ(log[i].result, moved[i]);
        EXPECT_EQ(log[i].data.size(), static_cast<size_t>(moved[i]));
        EXPECT_EQ(log[i].pid, getpid());
        EXPECT_EQ(log[i].node, dev->node());
    }
}

TEST_F(UsbSim, TimeOutLeavesLateMessageWhileUnplugFailsAndWakesBlockedRead)
{
    // The read's own time-out ends it; a message due later stays queued for the next read.
    dev->queueIn(pattern(10, 3), 60s);
    Result t = bulkIn(fd, 512, 50);
    EXPECT_EQ(t.rc, -1);
    EXPECT_EQ(t.err, ETIMEDOUT);
    EXPECT_EQ(dev->queuedIn(), 1u);
    EXPECT_EQ(dev->transfers().back().timeoutMs, 50u);

    Result blocked{};
    std::thread reader([&] { blocked = bulkIn(fd, 512, 30000); });
    ASSERT_TRUE(dev->waitForPendingRead(kWait));
    dev->unplug();
    reader.join();
    EXPECT_EQ(blocked.rc, -1);
    EXPECT_EQ(blocked.err, ENODEV);

    // Every later call fails alike, the liveness probe included.
    EXPECT_EQ(stringDesc(fd, 0).err, ENODEV);
    EXPECT_EQ(bulkOut(fd, {1, 2, 3}).err, ENODEV);
    EXPECT_EQ(ioctl(fd, USBDEVFS_RESET, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(UsbSim, StalledEndpointFailsWhileDescriptorsStillAnswer)
{
    // The node holds the device descriptor with string indexes 1, 2, 3.
    uint8_t desc[18];
    ASSERT_EQ(pread(fd, desc, sizeof desc, 0), 18);
    EXPECT_EQ(Bytes(desc, desc + 18), deviceDescriptor(dev->config()));
    EXPECT_EQ(desc[8] | desc[9] << 8, 0x1209);
    EXPECT_EQ((Bytes{desc[14], desc[15], desc[16]}), (Bytes{1, 2, 3}));

    dev->queueIn({1, 2, 3});
    dev->setStall(kEpIn, true);
    Result r = bulkIn(fd, 512);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EPIPE);

    struct Case {
        uint8_t index;
        Bytes expected;
    } cases[] = {
        {0, {4, 3, 0x09, 0x04}},
        {1, {14, 3, 'K', 0, 'e', 0, 'l', 0, 'm', 0, 'o', 0, 't', 0}},
        {3, {12, 3, 'S', 0, 'N', 0, 0xe9, 0, 0xac, 0x20, '1', 0}},
    };
    for (const auto& c : cases) {
        Result s = stringDesc(fd, c.index);
        EXPECT_EQ(s.rc, static_cast<int>(c.expected.size())) << int(c.index);
        EXPECT_EQ(s.data, c.expected) << int(c.index);
    }
    // A short buffer gets the descriptor's first bytes only.
    EXPECT_EQ(stringDesc(fd, 1, 2).data, (Bytes{14, 3}));

    unsigned ep = kEpIn;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLEAR_HALT, &ep), 0);
    EXPECT_EQ(bulkIn(fd, 512).data, (Bytes{1, 2, 3}));
}

TEST_F(UsbSim, DeviceWithoutStringsAndShortLanguageList)
{
    DeviceConfig config;
    config.address = 7;
    config.product = u"Only product";
    config.rawLangDescriptor = Bytes{2, 3};
    Device& bare = bus->add(config);
    int f = open(bare.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(f, 0);
    uint8_t desc[18];
    ASSERT_EQ(read(f, desc, sizeof desc), 18);
    EXPECT_EQ((Bytes{desc[14], desc[15], desc[16]}), (Bytes{0, 2, 0}));
    EXPECT_EQ(stringDesc(f, 0).data, (Bytes{2, 3}));
    EXPECT_EQ(stringDesc(f, 1).err, EPIPE); // no such string: the device stalls the request
    EXPECT_EQ(stringDesc(f, 2).rc, 2 + 2 * 12);
    close(f);
}

TEST_F(UsbSim, ForkedChildUsesItsOwnChannel)
{
    ASSERT_EQ(stringDesc(fd, 0).rc, 4); // the parent's channel exists before the fork

    // The channel sits on a high descriptor, clear of the numbers a daemon hands out.
    bool high = false;
    for (auto& [number, target] : procfs::descriptors(getpid()))
        if (target.rfind("socket:", 0) == 0 && number >= 500)
            high = true;
    EXPECT_TRUE(high);

    Bytes msg = pattern(40, 9);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Result r = bulkIn(fd, 512, 20000);
        _exit(r.rc == 40 && r.data == msg ? 0 : 1);
    }
    // While the child waits in its read, the parent's own requests go through.
    ASSERT_TRUE(dev->waitForPendingRead(kWait));
    EXPECT_EQ(stringDesc(fd, 2).rc, 10);
    dev->queueIn(msg);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto log = dev->transfers();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].pid, getpid()); // the parent's descriptor read, done first
    EXPECT_EQ(log[2].pid, child);    // the child's read
    EXPECT_EQ(log[2].data, msg);
}

TEST_F(UsbSim, KilledReaderDoesNotSwallowTheNextMessage)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bulkIn(fd, 512, 20000);
        _exit(0);
    }
    ASSERT_TRUE(dev->waitForPendingRead(kWait));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The dead process's read ends as cancelled; the message goes to the next reader.
    ASSERT_TRUE(dev->waitForTransfers([](const auto& log) { return !log.empty(); }, kWait));
    EXPECT_EQ(dev->transfers()[0].err, ECANCELED);
    dev->queueIn(abortAnswer());
    EXPECT_EQ(bulkIn(fd, 200).data, abortAnswer());
}

TEST_F(UsbSim, ScannerAnswersAsScriptedAndKeepsExactRequests)
{
    ScannerModel& sc = dev->scanner();
    Answer props;
    props.flags = 0x88;
    props.body = {0xaa, 0xbb, 0xcc};
    props.before = {scanRecord(0, 23), abortAnswer()}; // left-overs ahead of the answer
    sc.script(0x03, props);

    // One request written in two chunks is one request.
    Bytes req = {0x1b, 0x53, 0x03, 0x00, 0x00, 0x00, 0x80, 0x00};
    ASSERT_EQ(bulkOut(fd, Bytes(req.begin(), req.begin() + 5)).rc, 5);
    ASSERT_EQ(bulkOut(fd, Bytes(req.begin() + 5, req.end())).rc, 3);
    EXPECT_EQ(bulkIn(fd, 200).data, scanRecord(0, 23));
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x53, 0x0f, 0, 0, 0, 0x80, 0}));
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x53, 0x03, 0, 3, 0, 0x88, 0, 0xaa, 0xbb, 0xcc}));

    // The script was one-shot: the next properties request gets the 24-byte default.
    ASSERT_EQ(bulkOut(fd, req).rc, 8);
    Result dflt = bulkIn(fd, 200);
    ASSERT_EQ(dflt.rc, 24);
    EXPECT_EQ(dflt.data[4], 16);
    EXPECT_EQ(dflt.data[6], 0x80);

    // A 55-byte lock request is kept as it came; feeder status says "loaded" in reserved;
    // power-on (class 'D', code 4) is told apart from feeder status (class 'S', code 4).
    Bytes lock = pattern(55, 0);
    lock[0] = 0x1b, lock[1] = 0x53, lock[2] = 0x05, lock[3] = 0, lock[4] = 47, lock[5] = 0;
    ASSERT_EQ(bulkOut(fd, lock).rc, 55);
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x53, 0x05, 0, 0, 0, 0x80, 0}));
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x04, 0, 0, 0, 0x80, 0}).rc, 8);
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x53, 0x04, 0, 0, 0, 0x80, 2}));
    sc.script(0x04, Answer::withFlags(0x81), 0x44);
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x44, 0x04, 0, 0, 0, 0x80, 0}).rc, 8);
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x44, 0x04, 0, 0, 0, 0x81, 0}));

    auto reqs = sc.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0], req);
    EXPECT_EQ(reqs[2], lock);
}

// Reads one scan record as the daemon does: header and body, then its page data.
struct Rec {
    int status = -1;
    Bytes data;
};

Rec readRecord(int fd)
{
    Result h = bulkIn(fd, 200);
    if (h.rc != 31)
        return {};
    Rec r{h.data[8], {}};
    size_t n = (h.data[4] | h.data[5] << 8) - 23u;
    while (r.data.size() < n) {
        Result d = bulkIn(fd, static_cast<unsigned>(std::min<size_t>(512, n - r.data.size())));
        if (d.rc <= 0)
            return {};
        r.data.insert(r.data.end(), d.data.begin(), d.data.end());
    }
    return r;
}

std::pair<int, int> jpegSize(const Bytes& jpg)
{
    testpage::Decoded d = testpage::decodeJpeg(jpg);
    return {static_cast<int>(d.width), static_cast<int>(d.height)};
}

TEST_F(UsbSim, ScanJobStreamsRecordsWithRealPages)
{
    ScanJob job = makeTestJob(2, true, 96, 64);
    job.recordPayload = 1000;
    dev->scanner().setJob(job);
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0}).rc, 8);
    EXPECT_EQ(bulkIn(fd, 200).data, (Bytes{0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0}));

    std::vector<int> statuses;
    std::vector<Bytes> pages;
    for (Rec r = readRecord(fd); r.status >= 0; r = readRecord(fd)) {
        statuses.push_back(r.status);
        if (r.status == 9)
            pages.emplace_back();
        if (r.status == 0) {
            EXPECT_LE(r.data.size(), 1000u);
            pages.back().insert(pages.back().end(), r.data.begin(), r.data.end());
        }
        if (r.status == 1)
            break;
    }
    ASSERT_EQ(pages.size(), 2u);
    std::vector<int> expected = {8, 9};
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(pages[p], job.pages[p].data);
        EXPECT_EQ(jpegSize(pages[p]), std::make_pair(96, 64));
        expected.insert(expected.end(), (job.pages[p].data.size() + 999) / 1000, 0);
        expected.push_back(7);
        if (p == 0)
            expected.push_back(9);
    }
    expected.push_back(1);
    EXPECT_EQ(statuses, expected);
    EXPECT_NE(pages[0], pages[1]); // each page shows its own number
    EXPECT_FALSE(dev->scanner().jobRunning());
}

TEST_F(UsbSim, ScriptedScanFaults)
{
    struct Case {
        ScanJob::Fault fault;
        int lastStatus; // -1: the device is gone
    } cases[] = {
        {ScanJob::Fault::Jam, 5},
        {ScanJob::Fault::Cancel, 3},
        {ScanJob::Fault::OutOfMemory, 2},
        {ScanJob::Fault::Unplug, -1},
    };
    int address = 10;
    for (const auto& c : cases) {
        DeviceConfig config;
        config.address = address++;
        Device& d = bus->add(config);
        ScanJob job = makeTestJob(1, false, 64, 48);
        job.recordPayload = 1024;
        job.fault = c.fault;
        job.faultAfter = 2;
        d.scanner().setJob(job);
        int f = open(d.node().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(f, 0);
        ASSERT_EQ(bulkOut(f, {0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0}).rc, 8);
        ASSERT_EQ(bulkIn(f, 200).rc, 8);
        std::vector<int> statuses;
        for (int i = 0; i < 5; ++i)
            statuses.push_back(readRecord(f).status);
        EXPECT_EQ(statuses, (std::vector<int>{8, 9, 0, 0, c.lastStatus})) << int(c.fault);
        Result after = bulkIn(f, 200, 50);
        EXPECT_EQ(after.err, c.lastStatus < 0 ? ENODEV : ETIMEDOUT) << int(c.fault);
        close(f);
    }
}

TEST_F(UsbSim, AbortDuringHeldScanDropsTheRestAndIsAnswered)
{
    ScanJob job = makeTestJob(1, false, 64, 48);
    job.recordPayload = 512;
    job.fault = ScanJob::Fault::Hold;
    job.faultAfter = 1;
    dev->scanner().setJob(job);
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0}).rc, 8);
    ASSERT_EQ(bulkIn(fd, 200).rc, 8);
    EXPECT_EQ(readRecord(fd).status, 8);
    EXPECT_EQ(readRecord(fd).status, 9);
    EXPECT_EQ(readRecord(fd).status, 0);

    // The next record read finds the scanner holding; an abort answers and ends the job.
    Result held{};
    std::thread reader([&] { held = bulkIn(fd, 200, 30000); });
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    ASSERT_TRUE(dev->waitForPendingRead(kWait));
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x0f, 0, 0, 0, 0x80, 0}).rc, 8);
    reader.join();
    EXPECT_EQ(held.data, abortAnswer());
    EXPECT_FALSE(dev->scanner().jobRunning());
    unsigned none = 0;
    EXPECT_EQ(ioctl(fd, USBDEVFS_RESET, &none), 0);
    EXPECT_EQ(bulkIn(fd, 200, 50).err, ETIMEDOUT); // nothing of the job is left

    // A silent abort answer: nothing comes back.
    dev->scanner().script(0x0f, Answer::none());
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x0f, 0, 0, 0, 0x80, 0}).rc, 8);
    EXPECT_EQ(bulkIn(fd, 200, 50).err, ETIMEDOUT);
}

// A reset device starts afresh, as a real one does: its queued IN data, a
// request it had only half received, its stalls and its scan job are gone.
TEST_F(UsbSim, ResetDropsQueuedDataHalfRequestStallAndJob)
{
    ScanJob job = makeTestJob(1, false, 64, 48);
    job.fault = ScanJob::Fault::Hold;
    job.faultAfter = 1;
    dev->scanner().setJob(job);
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0}).rc, 8);
    ASSERT_TRUE(dev->scanner().jobRunning());
    dev->queueIn(pattern(300, 5));
    ASSERT_EQ(bulkOut(fd, {0x1b, 0x53, 0x06, 0}).rc, 4); // half an unlock request
    dev->setStall(kEpIn, true);

    unsigned none = 0;
    EXPECT_EQ(ioctl(fd, USBDEVFS_RESET, &none), 0);
    EXPECT_EQ(dev->queuedIn(), 0u);
    EXPECT_FALSE(dev->scanner().jobRunning());
    EXPECT_EQ(bulkIn(fd, 200, 50).err, ETIMEDOUT); // no stall, no record, nothing queued

    const Bytes powerOn{0x1b, 0x44, 0x04, 0, 0, 0, 0x80, 0};
    ASSERT_EQ(bulkOut(fd, powerOn).rc, 8);
    EXPECT_EQ(dev->scanner().requests().back(), powerOn);
    Answer timeToScan;
    timeToScan.body = {5, 0}; // the built-in power-on answer
    EXPECT_EQ(bulkIn(fd, 200).data, responseMessage(0x04, timeToScan, 0x44));
}

} // namespace

// ---- a scanner scanning its document ----
//
// The scanner is loaded with a document; each case locks with settings,
// starts, and reads the job's records as the daemon does. What it sends must
// be testpage's scan of the same settings, byte for byte.

constexpr uint8_t kFlatbed = 1, kFeederMulti = 3, kFeederSingle = 4; // the lock's scanSource

Bytes lockRequest(const testpage::Scan& s, uint8_t source, bool jpeg = false, bool duplex = true)
{
    Bytes r(SCAN_LOCK_WIRE_LEN, 0);
    r[0] = 0x1b, r[1] = 0x53, r[2] = 0x05, r[4] = 47, r[6] = 0x80;
    r[8] = s.depth == 1 ? 1 : s.depth == 8 ? 2 : 3;
    r[9] = jpeg ? 2 : 0;
    r[10] = jpeg ? 70 : 0;
    auto le = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    le(12, s.width, 4), le(16, s.height, 4), le(20, s.x, 4), le(24, s.y, 4);
    le(28, s.xRes, 2), le(30, s.yRes, 2);
    r[32] = source;
    r[33] = duplex ? 1 : 0;
    r[45] = static_cast<uint8_t>(s.brightness);
    r[46] = static_cast<uint8_t>(s.contrast);
    return r;
}

// The flags byte of the answer to one request.
int answerFlags(int fd, const Bytes& request)
{
    if (bulkOut(fd, request).rc != static_cast<int>(request.size()))
        return -1;
    Result a = bulkIn(fd, 200);
    return a.rc >= 8 ? a.data[6] : -1;
}

const Bytes kStart{0x1b, 0x53, 0x01, 0, 0, 0, 0x80, 0};
const Bytes kUnlock{0x1b, 0x53, 0x06, 0, 0, 0, 0x80, 0};
const Bytes kFeederStatus{0x1b, 0x53, 0x04, 0, 0, 0, 0x80, 0};

struct JobSeen {
    std::vector<Bytes> pages;
    int lastStatus = -1; // 1 end of data, 5 jam
};

// Starts and reads the job to its last record.
JobSeen scanJob(int fd)
{
    JobSeen j;
    if (answerFlags(fd, kStart) != 0x80)
        return j;
    for (Rec r = readRecord(fd); r.status >= 0; r = readRecord(fd)) {
        if (r.status == 9)
            j.pages.emplace_back();
        else if (r.status == 0 && !j.pages.empty())
            j.pages.back().insert(j.pages.back().end(), r.data.begin(), r.data.end());
        else if (r.status != 7 && r.status != 8) {
            j.lastStatus = r.status;
            break;
        }
    }
    return j;
}

int feederStatus(int fd)
{
    if (bulkOut(fd, kFeederStatus).rc != 8)
        return -1;
    Result a = bulkIn(fd, 200);
    return a.rc == 8 ? a.data[7] : -1;
}

TEST_F(UsbSim, FlatbedScansTheAreaAsLockedInOnePage)
{
    usbsim::Document doc;
    doc.recordPayload = 1000;
    dev->scanner().loadDocument(doc);
    testpage::Scan grey = testpage::areaScan(8, 150, 40, 25, 120, 90);
    testpage::Scan lineart = testpage::areaScan(1, 300, 61, 100, 77, 40);
    testpage::Scan colour = testpage::areaScan(24, 100, 10, 300, 64, 48);
    colour.brightness = 80, colour.contrast = 20;
    testpage::Scan tall = testpage::areaScan(24, 200, 0, 0, 32, 50);
    tall.yRes = 100; // the lock carries both resolutions
    struct Case {
        testpage::Scan scan;
        bool jpeg;
        Bytes expected;
    } cases[] = {
        {grey, false, testpage::raw(grey)},
        {lineart, true, testpage::raw(lineart)}, // lineart is never compressed
        {colour, false, testpage::raw(colour)},
        {colour, true, testpage::jpeg(colour, 70)},
        {grey, true, testpage::jpeg(grey, 70)},
        {tall, false, testpage::raw(tall)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << c.scan.depth << " jpeg " << c.jpeg << " at " << c.scan.xRes);
        ASSERT_EQ(answerFlags(fd, lockRequest(c.scan, kFlatbed, c.jpeg)), 0x80);
        JobSeen j = scanJob(fd);
        EXPECT_EQ(j.lastStatus, 1);
        ASSERT_EQ(j.pages.size(), 1u);
        EXPECT_EQ(j.pages[0], c.expected);
    }
    EXPECT_EQ(dev->scanner().sheetsLeft(), 3) << "the flatbed takes nothing from the feeder";
}

TEST_F(UsbSim, FeederScansEachSheetOnceThenRunsEmpty)
{
    testpage::Scan s =
        testpage::areaScan(8, 75, 0, 0, 620, 110); // the top of the sheet, with the page number
    struct Case {
        const char* what;
        bool duplex;
        uint8_t source;
        int jamAt;
        std::vector<std::vector<int>> jobs; // page numbers of each job; -5: the job ends in a jam
        std::vector<int> statusAfter;       // feeder status after each job
    } cases[] = {
        {"simplex, all at once", false, kFeederMulti, 0, {{1, 2, 3}, {}}, {1, 1}},
        {"duplex, both sides", true, kFeederMulti, 0, {{1, 2, 3, 4, 5, 6}, {}}, {1, 1}},
        {"a sheet per start", false, kFeederSingle, 0, {{1}, {2}, {3}, {}}, {2, 2, 1, 1}},
        {"a jam at sheet 2", false, kFeederMulti, 2, {{1, -5}, {-5}}, {3, 3}},
    };
    int address = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceConfig config;
        config.address = address++;
        Device& d = bus->add(config);
        usbsim::Document doc;
        doc.stack.duplex = c.duplex;
        doc.stack.jamAtSheet = c.jamAt;
        d.scanner().loadDocument(doc);
        int f = open(d.node().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(f, 0);
        EXPECT_EQ(feederStatus(f), 2);
        ASSERT_EQ(answerFlags(f, lockRequest(s, c.source)), 0x80);
        for (size_t k = 0; k < c.jobs.size(); ++k) {
            JobSeen j = scanJob(f);
            std::vector<int> numbers;
            for (const Bytes& page : j.pages) {
                int n = 0;
                for (int p = 1; p <= 6 && !n; ++p)
                    if (s.page = p; page == testpage::raw(s))
                        n = p;
                numbers.push_back(n);
            }
            if (j.lastStatus == 5)
                numbers.push_back(-5);
            else
                EXPECT_EQ(j.lastStatus, 1);
            EXPECT_EQ(numbers, c.jobs[k]) << "job " << k;
            EXPECT_EQ(feederStatus(f), c.statusAfter[k]) << "after job " << k;
        }
        close(f);
    }
}

TEST_F(UsbSim, ScannerHeldByOneProcessIsBusyToOthers)
{
    dev->scanner().loadDocument({});
    testpage::Scan s = testpage::areaScan(24, 100, 0, 0, 16, 16);
    Bytes lock = lockRequest(s, kFlatbed);
    // Another process (its own channel) asks while this one holds the scanner.
    auto fromChild = [&](const Bytes& request) {
        int p[2];
        if (pipe(p) != 0)
            return -2;
        pid_t child = fork();
        if (child == 0) {
            int flags = answerFlags(fd, request);
            (void)!write(p[1], &flags, sizeof flags);
            _exit(0);
        }
        close(p[1]);
        int flags = -3;
        (void)!read(p[0], &flags, sizeof flags);
        close(p[0]);
        waitpid(child, nullptr, 0);
        return flags;
    };
    EXPECT_EQ(fromChild(lock), 0x80) << "a free scanner locks";
    EXPECT_EQ(answerFlags(fd, lock), 0x80) << "the child has ended, so its lock has lapsed";
    EXPECT_EQ(fromChild(lock), 0x88);
    EXPECT_EQ(fromChild(kStart), 0x88);
    EXPECT_EQ(fromChild(kUnlock), 0x88);
    EXPECT_EQ(answerFlags(fd, lock), 0x80) << "the holder locks again";
    ASSERT_EQ(answerFlags(fd, kStart), 0x80);
    EXPECT_EQ(answerFlags(fd, kStart), 0x88) << "a start while the job runs";
    EXPECT_EQ(answerFlags(fd, lock), 0x88) << "a lock while the job runs";
    for (int st = 0; st != 1 && st >= 0;)
        st = readRecord(fd).status;
    EXPECT_EQ(answerFlags(fd, kUnlock), 0x80);
    EXPECT_EQ(fromChild(lock), 0x80) << "unlocked, the scanner serves the next";
}

TEST_F(UsbSim, LockThatCannotBeScannedIsRefused)
{
    dev->scanner().loadDocument({});
    testpage::Scan ok = testpage::areaScan(24, 300, 0, 0, 2550, 4200); // the whole legal-size bed
    struct Case {
        const char* what;
        testpage::Scan s;
        int flags;
    } cases[] = {
        {"the whole bed", ok, 0x80},
        {"74 dpi", testpage::areaScan(24, 74, 0, 0, 10, 10), 0x81},
        {"1201 dpi", testpage::areaScan(24, 1201, 0, 0, 10, 10), 0x81},
        {"past the bed's right edge", testpage::areaScan(24, 300, 2000, 0, 600, 10), 0x81},
        {"past the bed's foot", testpage::areaScan(24, 300, 0, 4000, 10, 300), 0x81},
        {"an empty area", testpage::areaScan(24, 300, 0, 0, 0, 10), 0x81},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerFlags(fd, lockRequest(c.s, kFlatbed)), c.flags) << c.what;
    Bytes badDepth = lockRequest(ok, kFlatbed);
    badDepth[8] = 4;
    EXPECT_EQ(answerFlags(fd, badDepth), 0x81) << "depth code 4";
}
