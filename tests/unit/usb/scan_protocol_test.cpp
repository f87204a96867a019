// The scanner command protocol against the simulated scanner: requests on the
// wire, response reading in both variants, stale messages on the shared IN
// endpoint, the abort, and scan record reads with their buffer growth.
#include "usbtest_support.h"

#include <errno.h>

#include <cstring>
#include <functional>
#include <thread>

#include "scancommand.h"

using namespace std::chrono_literals;
using usbsim::Answer;
using usbsim::Transfer;

namespace {

using Bytes = std::vector<uint8_t>;

Answer answer(uint8_t flags, uint8_t reserved = 0, Bytes body = {})
{
    Answer a;
    a.flags = flags;
    a.reserved = reserved;
    a.body = std::move(body);
    return a;
}

Answer delayed(Answer a, std::chrono::milliseconds delay)
{
    a.delay = delay;
    return a;
}

Answer silent()
{
    Answer a;
    a.silent = true;
    return a;
}

class UsbProto : public usbtest::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        usbsim::DeviceConfig s;
        s.scanner = true;
        dev_ = &add(s);
        fd_ = usbtest::openNode(*dev_);
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        close(fd_);
        usbtest::setMarker(false); // the next test starts outside the KW variant
        SimTest::TearDown();
    }
    usbsim::ScannerModel& scanner() { return dev_->scanner(); }
    // Replaces the device by a new one on the next address, for cases that
    // leave a device stalled or unplugged.
    void freshDevice()
    {
        close(fd_);
        usbsim::DeviceConfig s;
        s.address = ++address_;
        dev_ = &add(s);
        fd_ = usbtest::openNode(*dev_);
        ASSERT_GT(fd_, 0);
    }
    // (requested, timeout) of every IN read so far.
    std::vector<std::pair<unsigned, unsigned>> inReads() const
    {
        std::vector<std::pair<unsigned, unsigned>> v;
        for (const auto& t : usbtest::bulkTransfers(*dev_, ZARV_EP_IN))
            v.emplace_back(t.requested, t.timeoutMs);
        return v;
    }
    std::vector<int> inResults() const
    {
        std::vector<int> v;
        for (const auto& t : usbtest::bulkTransfers(*dev_, ZARV_EP_IN))
            v.push_back(t.result);
        return v;
    }
    // Takes whatever is still queued on the IN endpoint, so the next case starts clean.
    void drain()
    {
        char sink[512];
        while (dev_->queuedIn() > 0)
            ASSERT_GT(usb_bulk(fd_, ZARV_EP_IN, sink, sizeof sink, 100), 0);
    }
    // Unplugs the device once a read is blocked on it.
    std::thread unplugWhenBlocked()
    {
        return std::thread([this] {
            if (dev_->waitForPendingRead(10s))
                dev_->unplug();
        });
    }
    usbsim::Device* dev_ = nullptr;
    int fd_ = -1;
    int address_ = 2;
};

SettingInfo someSettings()
{
    SettingInfo s;
    std::memset(&s, 0, sizeof s);
    s.bitDepth = 24;
    s.compType = COMPRESSION_JPEG;
    s.width = 2480;
    s.height = 3508;
    s.xResolution = 300;
    s.yResolution = 300;
    s.ContrastParam = 9;
    return s;
}

// ---- commands ----

struct CommandCase {
    const char* name;
    std::function<int(int)> run;
    Bytes requestStart;   // first bytes of the request on the wire
    size_t requestLen;
    unsigned firstTimeout;
    unsigned bodyLen;     // body of the simulated scanner's default answer
};

std::vector<CommandCase> commandCases()
{
    return {
        {"start", [](int h) { return ScanStart(h); }, {0x1B, 0x53, 0x01, 0, 0, 0, 0x80, 0}, 8, 5000, 0},
        {"device properties",
         [](int h) {
             ResScanDeviceProperties p;
             std::memset(&p, 0, sizeof p);
             int st = ScanDeviceProperties(h, &p);
             // The whole answer, header included, as the scanner sent it.
             Bytes want = usbsim::responseMessage(
                 SCAN_CODE_DEVICE_PROPERTIES,
                 answer(0x80, 0, {1, 2, 0, 3, 24, 8, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x07, 0}));
             EXPECT_EQ(std::memcmp(&p, want.data(), sizeof p), 0);
             return st;
         },
         {0x1B, 0x53, 0x03, 0, 0, 0, 0x80, 0}, 8, 5000, 16},
        {"feeder status",
         [](int h) {
             ADFStatus st = ADF_STATUS_EMPTY;
             int r = ScanADFStatus(h, &st);
             EXPECT_EQ(st, ADF_STATUS_LOADED);
             return r;
         },
         {0x1B, 0x53, 0x04, 0, 0, 0, 0x80, 0}, 8, 15000, 0},
        {"lock",
         [](int h) {
             SettingInfo s = someSettings();
             return ScanLock(h, &s);
         },
         {0x1B, 0x53, 0x05, 0, 0x2F, 0, 0x80, 0, 3, 2, 70, 3}, 55, 5000, 0},
        {"unlock", [](int h) { return ScanUnlock(h); }, {0x1B, 0x53, 0x06, 0, 0, 0, 0x80, 0}, 8, 5000, 0},
        {"scan sizes", [](int h) { return ScanGetScanSizes(h); }, {0x1B, 0x53, 0x0A, 0, 0, 0, 0x80, 0}, 8, 5000, 2},
        {"power on", [](int h) { return ScanPowerOn(h); }, {0x1B, 0x44, 0x04, 0, 0, 0, 0x80, 0}, 8, 5000, 2},
    };
}

TEST_F(UsbProto, CommandsOnTheWireInBothVariants)
{
    for (bool kw : {false, true}) {
        usbtest::setMarker(kw);
        for (const auto& c : commandCases()) {
            SCOPED_TRACE(testing::Message() << c.name << (kw ? " KW" : ""));
            dev_->clearTransfers();
            size_t before = scanner().requests().size();
            EXPECT_EQ(c.run(fd_), SANE_STATUS_GOOD);
            auto reqs = scanner().requests();
            ASSERT_EQ(reqs.size(), before + 1);
            const Bytes& req = reqs.back();
            ASSERT_EQ(req.size(), c.requestLen);
            EXPECT_TRUE(std::equal(c.requestStart.begin(), c.requestStart.end(), req.begin()));
            auto out = usbtest::bulkTransfers(*dev_, ZARV_EP_OUT);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].timeoutMs, 5000u);
            std::vector<std::pair<unsigned, unsigned>> want;
            if (!kw) {
                want = {{200, c.firstTimeout}};
            } else {
                want = {{8, c.firstTimeout}};
                if (c.bodyLen > 0)
                    want.emplace_back(c.bodyLen, 5000);
            }
            EXPECT_EQ(inReads(), want);
        }
    }
}

TEST_F(UsbProto, LockRequestCarriesTheKwOverride)
{
    usbtest::setMarker(true);
    SettingInfo s = someSettings();
    s.bitDepth = 1; // black and white would be uncompressed without the marker
    ASSERT_EQ(ScanLock(fd_, &s), SANE_STATUS_GOOD);
    ReqScanLock want;
    BuildScanLockRequest(&s, true, &want);
    const Bytes got = scanner().requests().back();
    ASSERT_EQ(got.size(), 55u);
    EXPECT_EQ(std::memcmp(got.data(), &want, 55), 0);
    EXPECT_EQ(got[9], 2);   // JPEG
    EXPECT_EQ(got[10], 70);
    EXPECT_EQ(got[33], 0);  // duplex
    EXPECT_EQ(got[46], 0);  // contrast
}

TEST_F(UsbProto, FlagsOfTheAnswerDecide)
{
    scanner().script(SCAN_CODE_LOCK, answer(0x88));
    scanner().script(SCAN_CODE_UNLOCK, answer(0x88));
    scanner().script(SCAN_CODE_START, answer(0x84));
    SettingInfo s = someSettings();
    EXPECT_EQ(ScanLock(fd_, &s), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(ScanUnlock(fd_), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(ScanStart(fd_), SANE_STATUS_IO_ERROR);
}

TEST_F(UsbProto, OutputsWrittenOnlyOnSuccessAndAsReceived)
{
    scanner().script(SCAN_CODE_DEVICE_PROPERTIES, answer(0x81, 0, Bytes(16, 0xEE)));
    scanner().script(SCAN_CODE_ADF_STATUS, answer(0x89, 3));
    scanner().script(SCAN_CODE_ADF_STATUS, answer(0x80, 7)); // not a known feeder state
    ResScanDeviceProperties p;
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_EQ(ScanDeviceProperties(fd_, &p), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&p)[9], 0x5A);
    ADFStatus st = static_cast<ADFStatus>(-1);
    EXPECT_EQ(ScanADFStatus(fd_, &st), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(ScanADFStatus(fd_, &st), SANE_STATUS_GOOD);
    EXPECT_EQ(st, 7);
}

TEST_F(UsbProto, AnswerBodyIsBoundTo192Bytes)
{
    struct Case {
        bool kw;
        size_t body;
        int result;
        std::vector<std::pair<unsigned, unsigned>> reads;
    };
    const std::vector<Case> cases = {
        {false, 192, SANE_STATUS_GOOD, {{200, 5000}}},
        {false, 193, SANE_STATUS_NO_MEM, {{200, 5000}}},
        {true, 192, SANE_STATUS_GOOD, {{8, 5000}, {192, 5000}}},
        {true, 193, SANE_STATUS_NO_MEM, {{8, 5000}}}, // body never read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "body " << c.body << (c.kw ? " KW" : ""));
        usbtest::setMarker(c.kw);
        dev_->clearTransfers();
        Bytes body = usbtest::pattern(c.body);
        scanner().script(SCAN_CODE_GET_SCAN_SIZES, answer(0x80, 0, body));
        EXPECT_EQ(ScanGetScanSizes(fd_), c.result);
        EXPECT_EQ(inReads(), c.reads);
        if (c.result == SANE_STATUS_GOOD) {
            EXPECT_EQ(std::memcmp(m_ResComBuf + 8, body.data(), c.body), 0);
        }
        drain(); // what a refused answer left on the endpoint
    }
}

TEST_F(UsbProto, WriteFailuresAreBusyWhileConnectedAndIoErrorWhenGone)
{
    dev_->setStall(ZARV_EP_OUT, true);
    EXPECT_EQ(ScanStart(fd_), SANE_STATUS_DEVICE_BUSY);
    EXPECT_TRUE(usbtest::bulkTransfers(*dev_, ZARV_EP_IN).empty()); // no response read
    EXPECT_EQ(ScanStart(0), SANE_STATUS_IO_ERROR);
    dev_->setStall(ZARV_EP_OUT, false);
    dev_->unplug();
    EXPECT_EQ(ScanStart(fd_), SANE_STATUS_IO_ERROR);
}

TEST_F(UsbProto, NoAnswerOnceUnpluggedIsIoError)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        freshDevice();
        usbtest::setMarker(kw);
        scanner().script(SCAN_CODE_DEVICE_PROPERTIES, silent());
        std::thread t = unplugWhenBlocked();
        ResScanDeviceProperties p;
        EXPECT_EQ(ScanDeviceProperties(fd_, &p), SANE_STATUS_IO_ERROR);
        t.join();
    }
}

TEST_F(UsbProto, LeftOverScanRecordsArePassedOver)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        dev_->clearTransfers();
        Answer a = answer(0x88);
        a.before = {usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23),
                    usbsim::scanRecord(SCAN_STATUS_BEGIN_OF_PAGE)};
        scanner().script(SCAN_CODE_LOCK, a);
        SettingInfo s = someSettings();
        EXPECT_EQ(ScanLock(fd_, &s), SANE_STATUS_DEVICE_BUSY); // the real answer decides
        if (!kw) {
            EXPECT_EQ(inReads(), (std::vector<std::pair<unsigned, unsigned>>{{200, 5000}, {200, 5000}, {200, 5000}}));
        }
        // The KW header reads take a record's body for a header: no answer,
        // so the rest is read message by message until the answer begins one.
        EXPECT_EQ(dev_->queuedIn(), 0u);
    }
}

TEST_F(UsbProto, AtMostOneAbortAnswerIsPassedOverAndRecordsAfterItAreJudged)
{
    Bytes record = usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23);
    record[6] = 0x89; // the record's flags decide
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        int result;
    };
    const std::vector<Case> cases = {
        {"abort answer, then a record", {usbsim::abortAnswer(), record}, SANE_STATUS_IO_ERROR},
        {"two abort answers", {usbsim::abortAnswer(), usbsim::abortAnswer()}, SANE_STATUS_GOOD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_->clearTransfers();
        Answer a = answer(0x80);
        a.before = c.before;
        scanner().script(SCAN_CODE_UNLOCK, a);
        EXPECT_EQ(ScanUnlock(fd_), c.result);
        EXPECT_EQ(inReads().size(), 2u);
        EXPECT_EQ(dev_->queuedIn(), 1u); // the real answer was never reached
        drain();
    }
}

// Page bytes that a killed job left on the endpoint lie ahead of the answer:
// every command passes them over and its own answer decides, in both
// variants, also where a message's length is no multiple of the KW header.
TEST_F(UsbProto, PageBytesAheadOfTheAnswerArePassedOver)
{
    for (bool kw : {false, true}) {
        usbtest::setMarker(kw);
        for (const auto& c : commandCases()) {
            SCOPED_TRACE(testing::Message() << c.name << (kw ? " KW" : ""));
            dev_->queueIn(usbtest::pattern(1003, 1));
            dev_->queueIn(usbtest::pattern(5, 40));
            dev_->queueIn(usbtest::pattern(512, 2));
            EXPECT_EQ(c.run(fd_), SANE_STATUS_GOOD);
            EXPECT_EQ(dev_->queuedIn(), 0u);
        }
    }
}

// An answer short of its header, or of the body its header announces, is an
// I/O error and fills no output. In the KW variant a body read that fails
// after a good header is one too.
TEST_F(UsbProto, ShortAnswersAreIoErrors)
{
    Answer shortBody = answer(0x80, 0, Bytes(4, 0xEE));
    shortBody.dataSize = 16;
    Answer shortHeader = silent();
    shortHeader.before = {{0x1B, 0x53, SCAN_CODE_DEVICE_PROPERTIES, 0x00, 0xFF}}; // cut off inside dataSize
    struct Case {
        const char* name;
        Answer a;
        bool kw;
    };
    const std::vector<Case> cases = {
        {"header of 5 bytes", shortHeader, false},
        {"12 of 24 bytes", shortBody, false},
        {"KW body read fails", shortBody, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::setMarker(c.kw);
        scanner().script(SCAN_CODE_DEVICE_PROPERTIES, c.a);
        // The KW body read takes the 4 bytes and waits for the rest: the
        // endpoint then stalls, so the read fails while the device answers.
        std::thread staller([this, kw = c.kw] {
            if (kw && dev_->waitForPendingRead(10s))
                dev_->setStall(ZARV_EP_IN, true);
        });
        ResScanDeviceProperties p;
        std::memset(&p, 0x5A, sizeof p);
        EXPECT_EQ(ScanDeviceProperties(fd_, &p), SANE_STATUS_IO_ERROR);
        staller.join();
        dev_->setStall(ZARV_EP_IN, false);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&p)[0], 0x5A);
        EXPECT_EQ(dev_->queuedIn(), 0u);
    }
}

TEST_F(UsbProto, MarkerSwitchesTheExchangeFromTheNextCommandOn)
{
    EXPECT_EQ(ScanUnlock(fd_), SANE_STATUS_GOOD);
    usbtest::setMarker(true);
    EXPECT_EQ(ScanUnlock(fd_), SANE_STATUS_GOOD);
    EXPECT_TRUE(bIsKW);
    usbtest::setMarker(false);
    EXPECT_EQ(ScanUnlock(fd_), SANE_STATUS_GOOD);
    EXPECT_EQ(inReads(), (std::vector<std::pair<unsigned, unsigned>>{{200, 5000}, {8, 5000}, {200, 5000}}));
}

TEST_F(UsbProto, AbortWritesThenResetsWhateverTheWriteGave)
{
    struct Case {
        const char* name;
        std::function<void(usbsim::Device&)> prepare;
        int result;
    };
    const std::vector<Case> cases = {
        {"connected", [](usbsim::Device&) {}, SANE_STATUS_GOOD},
        {"stalled", [](usbsim::Device& d) { d.setStall(ZARV_EP_OUT, true); }, SANE_STATUS_DEVICE_BUSY},
        {"unplugged", [](usbsim::Device& d) { d.unplug(); }, SANE_STATUS_IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshDevice();
        c.prepare(*dev_);
        EXPECT_EQ(ScanAbort(fd_), c.result);
        auto log = dev_->transfers();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().kind, Transfer::Reset);
        EXPECT_TRUE(usbtest::bulkTransfers(*dev_, ZARV_EP_IN).empty()); // no answer read
        auto out = usbtest::bulkTransfers(*dev_, ZARV_EP_OUT);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].requested, 8u);
        if (c.result == SANE_STATUS_GOOD) {
            EXPECT_EQ(out[0].data, (Bytes{0x1B, 0x53, 0x0F, 0, 0, 0, 0x80, 0}));
        }
    }
}

// ---- slow exchanges: real time-outs, each in a test of its own ----

TEST_F(UsbProto, SlowFeederStatusAnsweredAfter12Seconds)
{
    scanner().script(SCAN_CODE_ADF_STATUS, delayed(answer(0x80, 3), 12s));
    ADFStatus st = ADF_STATUS_EMPTY;
    EXPECT_EQ(ScanADFStatus(fd_, &st), SANE_STATUS_GOOD);
    EXPECT_EQ(st, ADF_STATUS_PAPER_JAM);
}

// Bytes that are no answer do not stretch the exchange: they are passed over
// within its time-out, counted from the first read, and then it is busy.
TEST_F(UsbProto, SlowPageBytesWithoutAnswerEndWithinTheExchangeTimeOut)
{
    usbtest::setMarker(false);
    scanner().script(SCAN_CODE_UNLOCK, silent());
    dev_->queueIn(usbtest::pattern(100, 3));
    dev_->queueIn(usbtest::pattern(100, 4), 1s);
    EXPECT_EQ(ScanUnlock(fd_), SANE_STATUS_DEVICE_BUSY);
    auto in = usbtest::bulkTransfers(*dev_, ZARV_EP_IN);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].timeoutMs, 5000u);
    EXPECT_LE(in[1].timeoutMs, 5000u);
    // The third read gets only what was left after the second message, a
    // second in: the time-out runs from the first read and does not start over.
    EXPECT_LT(in[2].timeoutMs, in[1].timeoutMs);
    EXPECT_EQ(in[2].err, ETIMEDOUT);
}

TEST_F(UsbProto, SlowNoAnswerWithin5SecondsIsBusyWhileConnected)
{
    scanner().script(SCAN_CODE_DEVICE_PROPERTIES, silent());
    ResScanDeviceProperties p;
    EXPECT_EQ(ScanDeviceProperties(fd_, &p), SANE_STATUS_DEVICE_BUSY);
    auto in = usbtest::bulkTransfers(*dev_, ZARV_EP_IN);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].err, ETIMEDOUT);
    EXPECT_EQ(in[0].timeoutMs, 5000u);
}

// ---- scan records ----

struct Record {
    ScanStatus status = static_cast<ScanStatus>(77);
    unsigned char* buffer = nullptr;
    unsigned short bufSize = 0;
    unsigned short readSize = 4321;
    ~Record() { free(buffer); }
    int read(int h) { return ScanRecord(h, &status, &buffer, &bufSize, &readSize); }
};

TEST_F(UsbProto, RecordsWithoutPageData)
{
    struct Case {
        Bytes message;
        int result;
        int status; // 77: left as it was
    };
    const std::vector<Case> cases = {
        {usbsim::scanRecord(1), SANE_STATUS_EOF, 1},
        {usbsim::scanRecord(2), SANE_STATUS_NO_MEM, 2},
        {usbsim::scanRecord(3), SANE_STATUS_CANCELLED, 3},
        {usbsim::scanRecord(4), SANE_STATUS_CANCELLED, 4},
        {usbsim::scanRecord(5), SANE_STATUS_JAMMED, 5},
        {usbsim::scanRecord(6), SANE_STATUS_INVAL, 6},
        {usbsim::scanRecord(7), SANE_STATUS_GOOD, 7},
        {usbsim::scanRecord(8), SANE_STATUS_GOOD, 8},
        {usbsim::scanRecord(9), SANE_STATUS_GOOD, 9},
        {usbsim::scanRecord(10), SANE_STATUS_INVAL, 10},
        {usbsim::scanRecord(255), SANE_STATUS_INVAL, 255},
        {usbsim::scanRecord(0, 23), SANE_STATUS_GOOD, 0},        // data record without data
        {usbsim::scanRecord(1, 0), SANE_STATUS_GOOD, 77},        // dataSize 0: nothing changes
        {usbsim::abortAnswer(), SANE_STATUS_CANCELLED, 77},      // the abort's answer
    };
    for (bool kw : {false, true}) {
        usbtest::setMarker(kw);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "status byte " << int(c.message[2] == 0x0F ? -1 : c.message[8])
                                            << " dataSize " << (c.message[4] | c.message[5] << 8)
                                            << (kw ? " KW" : ""));
            dev_->clearTransfers();
            dev_->queueIn(c.message);
            Record r;
            EXPECT_EQ(r.read(fd_), c.result);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.buffer, nullptr);
            EXPECT_EQ(r.bufSize, 0);
            EXPECT_EQ(r.readSize, c.status == 0 ? 0 : 4321);
            auto reads = inReads();
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads[0], (std::pair<unsigned, unsigned>{kw ? 8u : 200u, 30000u}));
            const bool hasBody = (c.message[4] | c.message[5]) != 0;
            EXPECT_EQ(reads.size(), kw && hasBody ? 2u : 1u); // no page data read
            if (kw && hasBody) {
                EXPECT_EQ(reads[1], (std::pair<unsigned, unsigned>{23u, 30000u}));
            }
            drain();
        }
    }
}

TEST_F(UsbProto, DataSizeBelowRecordBodyIsIoError)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        dev_->queueIn(usbsim::scanRecord(0, 10));
        Record r;
        r.bufSize = 0;
        EXPECT_EQ(r.read(fd_), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(r.buffer, nullptr);
        EXPECT_EQ(r.readSize, 4321);
        drain();
    }
}

TEST_F(UsbProto, PageDataGrowsTheBuffer)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        dev_->clearTransfers();
        Bytes page = usbtest::pattern(3000, kw ? 3 : 5);
        dev_->queueIn(usbsim::scanRecord(0, 23 + 3000));
        dev_->queueIn(page);
        Record r;
        r.buffer = static_cast<unsigned char*>(malloc(2048));
        r.bufSize = 2048;
        EXPECT_EQ(r.read(fd_), SANE_STATUS_GOOD);
        EXPECT_EQ(r.status, SCAN_STATUS_OPERATION_CONTINUOUS);
        EXPECT_EQ(r.bufSize, 3000);
        EXPECT_EQ(r.readSize, 3000);
        ASSERT_NE(r.buffer, nullptr);
        EXPECT_EQ(std::memcmp(r.buffer, page.data(), 3000), 0);
        std::vector<int> want;
        if (kw)
            want = {8, 23, 3000};
        else
            want = {31, 512, 512, 512, 512, 512, 440};
        EXPECT_EQ(inResults(), want);
    }
}

TEST_F(UsbProto, PageDataFromSeveralMessagesAndAReusedBuffer)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        Bytes page = usbtest::pattern(3000, 11);
        dev_->queueIn(usbsim::scanRecord(0, 23 + 3000));
        for (int i = 0; i < 3; ++i)
            dev_->queueIn(Bytes(page.begin() + i * 1000, page.begin() + (i + 1) * 1000));
        Record r;
        r.buffer = static_cast<unsigned char*>(malloc(4096));
        r.bufSize = 4096;
        unsigned char* before = r.buffer;
        EXPECT_EQ(r.read(fd_), SANE_STATUS_GOOD);
        EXPECT_EQ(r.buffer, before); // large enough: not reallocated
        EXPECT_EQ(r.bufSize, 4096);
        EXPECT_EQ(r.readSize, 3000);
        EXPECT_EQ(std::memcmp(r.buffer, page.data(), 3000), 0);
        EXPECT_EQ(dev_->queuedIn(), 0u);
    }
}

TEST_F(UsbProto, PageDataGetsTenTries)
{
    // Outside the KW variant each try takes one device message.
    struct Case {
        std::vector<size_t> pieces;
        int result;
        size_t left;
    };
    const std::vector<Case> cases = {
        {std::vector<size_t>(10, 100), SANE_STATUS_GOOD, 0},                         // done on the tenth
        {{90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 100}, SANE_STATUS_IO_ERROR, 1},   // 100 bytes short after ten
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pieces.size() << " pieces");
        dev_->queueIn(usbsim::scanRecord(0, 23 + 1000));
        for (size_t n : c.pieces)
            dev_->queueIn(usbtest::pattern(n));
        Record r;
        EXPECT_EQ(r.read(fd_), c.result);
        EXPECT_EQ(r.readSize, 1000);
        EXPECT_EQ(dev_->queuedIn(), c.left);
        drain();
    }
}

// Another handle's answer, or page bytes, where a record is expected: passed
// over, and the record behind them is read as usual. Byte 8 of this answer
// is 1, which taken as a record's status would end the job.
TEST_F(UsbProto, StrayMessagesBeforeARecordArePassedOver)
{
    const Bytes stray = usbsim::responseMessage(SCAN_CODE_DEVICE_PROPERTIES, answer(0x80, 0, {1, 2, 0, 3}));
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        Bytes page = usbtest::pattern(100, 9);
        dev_->queueIn(stray);
        dev_->queueIn(usbtest::pattern(1003, 1));
        dev_->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 100));
        dev_->queueIn(page);
        Record r;
        EXPECT_EQ(r.read(fd_), SANE_STATUS_GOOD);
        EXPECT_EQ(r.status, SCAN_STATUS_OPERATION_CONTINUOUS);
        ASSERT_EQ(r.readSize, 100);
        EXPECT_EQ(Bytes(r.buffer, r.buffer + 100), page);
        EXPECT_EQ(dev_->queuedIn(), 0u);
    }
}

TEST_F(UsbProto, IncompletePageDataIsIoErrorWithTheFullLength)
{
    dev_->queueIn(usbsim::scanRecord(0, 23 + 1000));
    dev_->queueIn(usbtest::pattern(600));
    std::thread unplugger([this] {
        // Once the 600 bytes are taken and the next try waits, the scanner goes away.
        if (dev_->waitForTransfers(
                [](const std::vector<Transfer>& log) {
                    for (const auto& t : log)
                        if (t.kind == Transfer::Bulk && t.result == 88)
                            return true;
                    return false;
                },
                10s) &&
            dev_->waitForPendingRead(10s))
            dev_->unplug();
    });
    Record r;
    EXPECT_EQ(r.read(fd_), SANE_STATUS_IO_ERROR);
    unplugger.join();
    EXPECT_EQ(r.readSize, 1000);
    EXPECT_EQ(r.bufSize, 1000);
}

TEST_F(UsbProto, RecordReadOnUnpluggedScannerIsIoError)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        usbtest::setMarker(kw);
        dev_->unplug();
        Record r;
        EXPECT_EQ(r.read(fd_), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(r.status, 77);
    }
}

// The IN endpoint halts while a record read waits, before the record or
// before its page data: the halt is cleared and the record read whole, the
// page data with the try it lost to the halt.
TEST_F(UsbProto, HaltedEndpointIsClearedAndTheRecordReadOn)
{
    const Bytes page = usbtest::pattern(100, 4);
    for (bool kw : {false, true}) {
        for (bool beforeData : {false, true}) {
            SCOPED_TRACE(testing::Message() << (kw ? "KW" : "plain") << (beforeData ? ", before the page data" : ""));
            usbtest::setMarker(kw);
            if (beforeData)
                dev_->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 100));
            dev_->clearTransfers();
            std::thread staller([&] {
                // Once the read waits (for the page data: after the record came), the endpoint halts.
                bool waiting = dev_->waitForTransfers(
                    [&](const std::vector<Transfer>& log) {
                        for (const auto& t : log)
                            if (t.kind == Transfer::Bulk && t.result > 0)
                                return true;
                        return !beforeData;
                    },
                    10s);
                if (!waiting || !dev_->waitForPendingRead(10s))
                    return;
                dev_->setStall(ZARV_EP_IN, true);
                if (!dev_->waitForTransfers(
                        [](const std::vector<Transfer>& log) {
                            for (const auto& t : log)
                                if (t.kind == Transfer::ClearHalt && t.ep == ZARV_EP_IN)
                                    return true;
                            return false;
                        },
                        10s))
                    return;
                if (!beforeData)
                    dev_->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 100));
                dev_->queueIn(page);
            });
            Record r;
            EXPECT_EQ(r.read(fd_), SANE_STATUS_GOOD);
            staller.join();
            EXPECT_EQ(r.status, SCAN_STATUS_OPERATION_CONTINUOUS);
            ASSERT_EQ(r.readSize, 100);
            EXPECT_EQ(Bytes(r.buffer, r.buffer + 100), page);
            EXPECT_FALSE(dev_->stalled(ZARV_EP_IN));
            EXPECT_EQ(dev_->queuedIn(), 0u);
        }
    }
}

void recordTimesOut(usbsim::Device& dev, int fd, bool kw)
{
    usbtest::setMarker(kw);
    Record r;
    r.status = SCAN_STATUS_BEGIN_OF_PAGE;
    EXPECT_EQ(r.read(fd), SANE_STATUS_GOOD);
    EXPECT_EQ(r.status, SCAN_STATUS_BEGIN_OF_PAGE); // the caller keeps the last status
    EXPECT_EQ(r.readSize, 4321);
    auto in = usbtest::bulkTransfers(dev, ZARV_EP_IN);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].err, ETIMEDOUT);
    EXPECT_EQ(in[0].timeoutMs, 30000u);
}

TEST_F(UsbProto, SlowRecordReadTimesOutWhileConnected)
{
    recordTimesOut(*dev_, fd_, false);
}

TEST_F(UsbProto, SlowRecordReadTimesOutWhileConnectedKw)
{
    recordTimesOut(*dev_, fd_, true);
}

// Nothing but stray messages within the record time-out: the read changes
// nothing, as if nothing had arrived, and the job goes on.
TEST_F(UsbProto, SlowStrayMessagesAloneChangeNothing)
{
    usbtest::setMarker(false);
    dev_->queueIn(usbsim::responseMessage(SCAN_CODE_UNLOCK));
    dev_->queueIn(usbtest::pattern(100, 3), 1s);
    Record r;
    r.status = SCAN_STATUS_BEGIN_OF_PAGE;
    EXPECT_EQ(r.read(fd_), SANE_STATUS_GOOD);
    EXPECT_EQ(r.status, SCAN_STATUS_BEGIN_OF_PAGE);
    EXPECT_EQ(r.readSize, 4321);
    auto in = usbtest::bulkTransfers(*dev_, ZARV_EP_IN);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].timeoutMs, 30000u);
    EXPECT_LT(in[2].timeoutMs, 29100u);
    EXPECT_EQ(in[2].err, ETIMEDOUT);
}

} // namespace
