/*
 * The scanner command protocol end to end: a client drives the real daemon,
 * whose requests reach the simulated scanner of the usbfs stand-in, and the
 * replies are checked against what that scanner received and answered.
 *
 * Expected lock requests are written out here byte by byte from the request
 * layout, never made by the daemon's own builder, so a wrong rule in the
 * daemon cannot hide behind the same rule in the test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_bed.h"
#include "usbsim.h"

namespace {

using namespace std::chrono_literals;
using zarv::client::describe;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 5s;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr const char* kMarker = "/opt/kelmot/kelmot-printer-q227/scan/kw_ctrl.cfg";

// Scanner command codes as the scanner sees them.
constexpr uint8_t kClassScan = 0x53;
constexpr uint8_t kClassPower = 0x44;
constexpr uint8_t kCodeProperties = 0x03;
constexpr uint8_t kCodeFeeder = 0x04;
constexpr uint8_t kCodePowerOn = 0x04; // with class 0x44
constexpr uint8_t kCodeLock = 0x05;
constexpr uint8_t kCodeUnlock = 0x06;
constexpr uint8_t kCodeSizes = 0x0A;

std::string hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

Bytes header(uint8_t cls, uint8_t code)
{
    return {0x1B, cls, code, 0x00, 0x00, 0x00, 0x80, 0x00};
}

// A properties answer whose every byte is told apart from its neighbours.
usbsim::Answer distinctProperties()
{
    usbsim::Answer a;
    a.reserved = 0x3C;
    a.body = {0xA5, 0x5A, 0x01, 0xFE, 0x10, 0x20, 0x30, 0x40, 0xDE, 0xAD, 0xBE, 0xEF, 0xC0, 0x0D, 0x77, 0x99};
    return a;
}

class ScannerE2E : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        std::remove(kMarker);
        dev = &addScanner(zarv::e2e::namedScannerConfig(kVid, kPid, u"SCN0001"));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_NO_FATAL_FAILURE(findScanner(kVid, kPid, &handle));
        dev->clearTransfers();
    }

    void TearDown() override
    {
        ScanBed::TearDown();
        std::remove(kMarker);
    }

    static void setMarker(bool present)
    {
        if (present) {
            int fd = ::open(kMarker, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ::close(fd);
        } else {
            ASSERT_EQ(std::remove(kMarker), 0) << std::strerror(errno);
        }
    }

    std::vector<usbsim::Transfer> bulk(unsigned ep) const
    {
        std::vector<usbsim::Transfer> out;
        for (auto& t : dev->transfers())
            if (t.kind == usbsim::Transfer::Bulk && t.ep == ep)
                out.push_back(t);
        return out;
    }

    Bytes lastRequest() const
    {
        auto r = dev->scanner().requests();
        return r.empty() ? Bytes{} : r.back();
    }

    // A reply as raw bytes: the scanner's answer, then the result. Copies
    // of the reply record need not keep its padding bytes, and those are
    // part of the scanner's answer too.
    struct RawReply {
        Bytes st; // the scanner's answer
        int result = -1;
    };
    using PropertiesReply = RawReply;
    RawReply readReply(size_t size)
    {
        auto raw = client.readExact(size, client.timeouts().reply);
        if (!raw.ok()) {
            ADD_FAILURE() << "no reply: " << describe(raw.error());
            return {};
        }
        RawReply r;
        const size_t answer = size - sizeof r.result;
        r.st.assign(raw->begin(), raw->begin() + static_cast<long>(answer));
        std::memcpy(&r.result, raw->data() + answer, sizeof r.result);
        return r;
    }
    void sendQuery(uint32_t command)
    {
        USBCommonReq req{handle};
        auto sent = client.sendCommand(command, req);
        ASSERT_TRUE(sent.ok()) << describe(sent.error());
    }
    PropertiesReply readProperties() { return readReply(sizeof(USBScanDevicePropertiesRes)); }
    void sendProperties() { sendQuery(USB_SCAN_DEVPROPERTIES); }
    PropertiesReply properties()
    {
        sendProperties();
        return readProperties();
    }

    usbsim::Device* dev = nullptr;
    int handle = -1;
};

// ---- the lock request -------------------------------------------------------

// The values of the lock request that its rules decide; the rest are copies.
struct LockFields {
    uint8_t depth, mode, level, source;
    uint16_t xRes, yRes;
    uint8_t duplex, backgroundRemoval, contrast;
};

void put16(Bytes& b, size_t at, uint16_t v)
{
    for (int i = 0; i < 2; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 55 bytes the scanner must receive, laid out field by field.
Bytes expectedLock(const SettingInfo& in, const LockFields& f)
{
    Bytes b(55, 0);
    const Bytes head = {0x1B, 0x53, 0x05, 0x00, 0x2F, 0x00, 0x80, 0x00};
    std::copy(head.begin(), head.end(), b.begin());
    b[8] = f.depth;
    b[9] = f.mode;
    b[10] = f.level;
    b[11] = 3; // filter
    put32(b, 12, in.width);
    put32(b, 16, in.height);
    put32(b, 20, in.xStart);
    put32(b, 24, in.yStart);
    put16(b, 28, f.xRes);
    put16(b, 30, f.yRes);
    b[32] = f.source;
    b[33] = f.duplex;
    b[41] = f.backgroundRemoval;
    b[42] = in.backgroundRemovalParam;
    b[45] = in.BrightnessParam;
    b[46] = f.contrast;
    return b;
}

struct Settings {
    uint8_t bitDepth;
    int compType;
    uint8_t feeder; // raw byte: any non-zero value means the feeder
    uint8_t isClient;
    uint16_t xRes, yRes;
    uint8_t backgroundRemoval = 0, backgroundRemovalParam = 0;
    uint32_t width = 2550, height = 3300, xStart = 12, yStart = 34;
    uint8_t brightness = 55, contrast = 66;
};

SettingInfo toInfo(const Settings& s)
{
    SettingInfo info;
    std::memset(&info, 0, sizeof info);
    info.bitDepth = s.bitDepth;
    info.compType = static_cast<CompressionType>(s.compType);
    info.width = s.width;
    info.height = s.height;
    info.xStart = s.xStart;
    info.yStart = s.yStart;
    info.xResolution = s.xRes;
    info.yResolution = s.yRes;
    std::memcpy(&info.feederEnabled, &s.feeder, 1);
    info.backgroundRemoval = s.backgroundRemoval;
    info.backgroundRemovalParam = s.backgroundRemovalParam;
    info.BrightnessParam = s.brightness;
    info.ContrastParam = s.contrast;
    info.isClient = s.isClient;
    return info;
}

struct LockCase {
    const char* name;
    Settings in;
    LockFields plain, kw;
};

// clang-format off
const LockCase kLockCases[] = {
    {"ColourFlatbed1200",
     {24, COMPRESSION_JPEG, 0, 1, 1200, 1200},
     {3, 2, 70, 1, 1200, 1200, 1, 0, 66},
     {3, 2, 70, 1, 1200, 1200, 0, 0, 0}},
    // Black and white is never compressed, except on the KW variant; the
    // feeder brings 1200 dpi down to 600 in both directions.
    {"BlackWhiteFeederSinglePage1200x300",
     {1, COMPRESSION_JPEG, 1, 0, 1200, 300},
     {1, 0, 0, 4, 600, 600, 1, 0, 66},
     {1, 2, 70, 4, 600, 600, 0, 0, 0}},
    {"GreyUncompressed",
     {8, COMPRESSION_NONE, 0, 0, 300, 600},
     {2, 0, 0, 1, 300, 600, 1, 0, 66},
     {2, 2, 70, 1, 300, 600, 0, 0, 0}},
    // isClient 7 and a feeder byte of 2 are both "non-zero"; only an x
    // resolution of 1200 triggers the feeder's limit, so 600 x 1200 stays.
    {"FeederMultiPageWicked",
     {24, COMPRESSION_WICKED, 2, 7, 600, 1200},
     {3, 1, 70, 3, 600, 1200, 1, 0, 66},
     {3, 2, 70, 3, 600, 1200, 0, 0, 0}},
    // Background removal 9 is sent as 1 with its level; every byte of the
    // 32-bit fields travels little-endian.
    {"BackgroundRemovalAndWideFields",
     {24, COMPRESSION_JPEG, 0, 0, 150, 75, 9, 42, 0x00A1B2C3, 0x01020304, 0x0000F00D, 0x00BEEF00, 200, 13},
     {3, 2, 70, 1, 150, 75, 1, 1, 13},
     {3, 2, 70, 1, 150, 75, 0, 1, 0}},
};
// clang-format on

// Readable test names in place of byte dumps.
void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScannerLock : public ScannerE2E, public ::testing::WithParamInterface<std::tuple<LockCase, bool>>
{
};

TEST_P(ScannerLock, ScannerReceivesExactly55ExpectedBytes)
{
    const auto& [c, kw] = GetParam();
    if (kw) {
        ASSERT_NO_FATAL_FAILURE(setMarker(true));
    }
    const SettingInfo info = toInfo(c.in);

    auto r = client.lock(handle, info);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(*r, 0);

    auto requests = dev->scanner().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(hex(requests[0]), hex(expectedLock(info, kw ? c.kw : c.plain)));
    // Exactly 55 bytes went out, not the record's 56.
    size_t written = 0;
    for (auto& t : bulk(usbsim::kEpOut))
        written += t.data.size();
    EXPECT_EQ(written, 55u);
}

INSTANTIATE_TEST_SUITE_P(ScannerLockTable, ScannerLock,
                         ::testing::Combine(::testing::ValuesIn(kLockCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_KW" : "_Plain");
                         });

// ---- flags of the answer, request headers -------------------------------------

struct FlagCase {
    uint8_t flags;
    int lock, others; // expected result of the lock, and of every other command
};

const FlagCase kFlagCases[] = {
    {0x88, 3, 9}, // busy only for the lock
    {0x87, 0, 0},
    {0x89, 9, 9},
    {0x81, 9, 9},
};

void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << "flags " << static_cast<int>(c.flags);
}

class ScannerFlags : public ScannerE2E, public ::testing::WithParamInterface<FlagCase>
{
};

// Every command answered with the same flags: its reply follows the flag
// conversion, its request went out with its own header, and a failing reply
// carries no status or properties bytes.
TEST_P(ScannerFlags, EachCommandFollowsTheAnswerFlags)
{
    const FlagCase fc = GetParam();
    auto& s = dev->scanner();
    auto answer = [&](uint8_t reserved = 0) {
        usbsim::Answer a = usbsim::Answer::withFlags(fc.flags);
        a.reserved = reserved;
        return a;
    };
    usbsim::Answer props = distinctProperties();
    props.flags = fc.flags;
    s.script(kCodeLock, answer());
    s.script(kCodeUnlock, answer());
    s.script(kCodeFeeder, answer(2));
    s.script(kCodePowerOn, answer(), kClassPower);
    s.script(kCodeSizes, answer());
    s.script(kCodeProperties, props);
    const Bytes propsMessage = usbsim::responseMessage(kCodeProperties, props);

    SettingInfo info = toInfo({24, COMPRESSION_JPEG, 0, 0, 300, 300});
    auto lock = client.lock(handle, info);
    ASSERT_TRUE(lock.ok()) << describe(lock.error());
    EXPECT_EQ(*lock, fc.lock) << "lock";
    Bytes req = lastRequest();
    ASSERT_EQ(req.size(), 55u);
    EXPECT_EQ(hex(Bytes(req.begin(), req.begin() + 8)), "1B 53 05 00 2F 00 80 00");

    auto unlock = client.unlock(handle);
    ASSERT_TRUE(unlock.ok()) << describe(unlock.error());
    EXPECT_EQ(*unlock, fc.others) << "unlock";
    EXPECT_EQ(hex(lastRequest()), hex(header(kClassScan, kCodeUnlock)));

    auto feeder = client.feederStatus(handle);
    ASSERT_TRUE(feeder.ok()) << describe(feeder.error());
    EXPECT_EQ(feeder->result, fc.others) << "feeder status";
    EXPECT_EQ(static_cast<int>(feeder->st), fc.others == 0 ? 2 : 0);
    EXPECT_EQ(hex(lastRequest()), hex(header(kClassScan, kCodeFeeder)));

    auto power = client.powerOn(handle);
    ASSERT_TRUE(power.ok()) << describe(power.error());
    EXPECT_EQ(*power, fc.others) << "power-on";
    EXPECT_EQ(hex(lastRequest()), hex(header(kClassPower, kCodePowerOn)));

    auto sizes = client.getScanSizes(handle);
    ASSERT_TRUE(sizes.ok()) << describe(sizes.error());
    EXPECT_EQ(*sizes, fc.others) << "scan sizes";
    EXPECT_EQ(hex(lastRequest()), hex(header(kClassScan, kCodeSizes)));

    auto dp = properties();
    EXPECT_EQ(dp.result, fc.others) << "device properties";
    EXPECT_EQ(hex(dp.st), hex(fc.others == 0 ? propsMessage : Bytes(24, 0)));
    EXPECT_EQ(hex(lastRequest()), hex(header(kClassScan, kCodeProperties)));

    EXPECT_EQ(dev->scanner().requests().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(ScannerFlagTable, ScannerFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Flags%02X", info.param.flags);
                             return std::string(name);
                         });

// ---- what the replies carry ---------------------------------------------------

TEST_F(ScannerE2E, FeederStatusIsPassedOnAsReceived)
{
    const uint8_t states[] = {1, 2, 3, 7}; // 7 is no feeder state and still passes
    for (uint8_t st : states) {
        usbsim::Answer a;
        a.reserved = st;
        dev->scanner().script(kCodeFeeder, a);
    }
    for (uint8_t st : states) {
        auto r = client.feederStatus(handle);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(r->result, 0);
        EXPECT_EQ(static_cast<int>(r->st), st);
    }
}

TEST_F(ScannerE2E, DevicePropertiesCarryTheAnswerByteForByte)
{
    const usbsim::Answer props = distinctProperties();
    dev->scanner().script(kCodeProperties, props);
    auto r = properties();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(hex(r.st), hex(usbsim::responseMessage(kCodeProperties, props)));
}

// Two scan records left over from a scan wait ahead of the answer: both are
// read and passed over, and the answer behind them decides the reply.
TEST_F(ScannerE2E, LeftOverScanRecordsAheadOfTheAnswerArePassedOver)
{
    usbsim::Answer a;
    a.reserved = 3;
    a.before = {usbsim::scanRecord(9), usbsim::scanRecord(7)};
    dev->scanner().script(kCodeFeeder, a);

    auto r = client.feederStatus(handle);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(static_cast<int>(r->st), 3);
    auto reads = bulk(usbsim::kEpIn);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(hex(reads[0].data), hex(usbsim::scanRecord(9)));
    EXPECT_EQ(hex(reads[1].data), hex(usbsim::scanRecord(7)));
    EXPECT_EQ(hex(reads[2].data), hex(usbsim::responseMessage(kCodeFeeder, a)));
    EXPECT_EQ(dev->queuedIn(), 0u);
}

// An answer short of its header, or of the body its header announces, is an
// I/O error and no success: the reply says 9 and carries no properties
// bytes. In the KW variant a body read that fails after a good header is one
// too. The handle answers as usual afterwards.
TEST_F(ScannerE2E, ShortAnswersAreIoErrors)
{
    usbsim::Answer shortBody = distinctProperties(); // 16 body bytes sent
    shortBody.dataSize = 24;
    usbsim::Answer shortHeader = usbsim::Answer::none();
    shortHeader.before = {{0x1B, 0x53, kCodeProperties, 0x00, 0xFF}}; // cut off inside dataSize
    struct Case {
        const char* name;
        usbsim::Answer answer;
        bool kw;
    };
    const Case cases[] = {
        {"five bytes", shortHeader, false},
        {"24 of 32 bytes", shortBody, false},
        {"KW body read fails", shortBody, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kw) {
            ASSERT_NO_FATAL_FAILURE(setMarker(true));
        }
        dev->scanner().script(kCodeProperties, c.answer);
        ASSERT_NO_FATAL_FAILURE(sendProperties());
        if (c.kw) {
            // The body read has taken the 16 bytes and waits for the rest.
            ASSERT_TRUE(dev->waitForPendingRead(kWait));
            dev->setStall(usbsim::kEpIn, true);
        }
        auto r = readProperties();
        EXPECT_EQ(r.result, 9);
        EXPECT_EQ(hex(r.st), hex(Bytes(24, 0)));
        dev->setStall(usbsim::kEpIn, false);
        EXPECT_EQ(dev->queuedIn(), 0u);
        EXPECT_EQ(properties().result, 0);
        if (c.kw) {
            ASSERT_NO_FATAL_FAILURE(setMarker(false));
        }
    }
}

// ---- the variant marker ------------------------------------------------------

// The marker is asked afresh by every exchange: on one connection, the reads
// of the answer change as soon as it appears, and back once it is gone.
TEST_F(ScannerE2E, MarkerBetweenTwoCommandsChangesTheNextReads)
{
    const usbsim::Answer props = distinctProperties();
    dev->scanner().setDefault(kCodeProperties, props);
    const Bytes message = usbsim::responseMessage(kCodeProperties, props);
    const Bytes head(message.begin(), message.begin() + 8);
    const Bytes body(message.begin() + 8, message.end());

    auto query = [&] {
        dev->clearTransfers();
        auto r = properties();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(hex(r.st), hex(message));
    };
    auto expectOneWholeRead = [&] {
        auto reads = bulk(usbsim::kEpIn);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].requested, 200u);
        EXPECT_EQ(hex(reads[0].data), hex(message));
    };

    query();
    expectOneWholeRead();

    ASSERT_NO_FATAL_FAILURE(setMarker(true));
    query();
    auto reads = bulk(usbsim::kEpIn);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].requested, 8u);
    EXPECT_EQ(hex(reads[0].data), hex(head));
    EXPECT_EQ(reads[1].requested, body.size());
    EXPECT_EQ(hex(reads[1].data), hex(body));

    ASSERT_NO_FATAL_FAILURE(setMarker(false));
    query();
    expectOneWholeRead();
}

// ---- time-outs (slow: one case per test) -------------------------------------

// A scanner query: its command, the size of its reply, and the scanner
// command that the daemon sends for it.
struct Query {
    uint32_t command;
    size_t replySize;
    uint8_t code;
};
const Query kFeederQuery{USB_SCAN_ADFSTATUS, sizeof(USBScanAdfStatusRes), kCodeFeeder};
const Query kPropertiesQuery{USB_SCAN_DEVPROPERTIES, sizeof(USBScanDevicePropertiesRes), kCodeProperties};

struct TimeOutCase {
    const char* name;
    Query query;
    usbsim::Answer answer; // the scanner's answer to the query
    bool unplugWhileWaiting;
    int result;
    Bytes st;               // the answer bytes of the reply
    unsigned readTimeoutMs; // of the daemon's one answer read; 0: not checked
    int nextResult;         // of the same query on the same handle right after
};

usbsim::Answer after12sWithStatus3()
{
    usbsim::Answer a = usbsim::Answer::after(12s);
    a.reserved = 3;
    return a;
}

const TimeOutCase kTimeOutCases[] = {
    // An answer late but within the read's time-out is the answer.
    {"SlowFeederStatusAnsweredAfter12SecondsSucceeds", kFeederQuery, after12sWithStatus3(), false, 0,
     Bytes{3, 0, 0, 0}, 15000, 0},
    // No answer within the read's time-out while the scanner still answers
    // otherwise: busy, no properties bytes, and the handle stays usable.
    {"SlowDevicePropertiesWithoutAnswerIsBusyWhileConnected", kPropertiesQuery, usbsim::Answer::none(), false,
     3, Bytes(24, 0), 0, 0},
    // The scanner goes away while the daemon waits for its answer: I/O
    // error, and so for the next query on the same handle.
    {"DevicePropertiesWithoutAnswerIsIoErrorOnceUnplugged", kPropertiesQuery, usbsim::Answer::none(), true, 9,
     Bytes(24, 0), 0, 9},
};

void PrintTo(const TimeOutCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScannerTimeOut : public ScannerE2E, public ::testing::WithParamInterface<TimeOutCase>
{
};

TEST_P(ScannerTimeOut, ReplyAndTheNextQuery)
{
    const TimeOutCase& c = GetParam();
    dev->scanner().script(c.query.code, c.answer);
    ASSERT_NO_FATAL_FAILURE(sendQuery(c.query.command));
    if (c.unplugWhileWaiting) {
        ASSERT_TRUE(dev->waitForPendingRead(kWait)) << "the daemon never waited for the answer";
        dev->unplug();
    }
    RawReply r = readReply(c.query.replySize);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(hex(r.st), hex(c.st));
    if (c.readTimeoutMs) {
        auto reads = bulk(usbsim::kEpIn);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].timeoutMs, c.readTimeoutMs);
    }

    ASSERT_NO_FATAL_FAILURE(sendQuery(c.query.command));
    EXPECT_EQ(readReply(c.query.replySize).result, c.nextResult);
}

INSTANTIATE_TEST_SUITE_P(ScannerTimeOutTable, ScannerTimeOut, ::testing::ValuesIn(kTimeOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
