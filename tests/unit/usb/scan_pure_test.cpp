// Pure parts of the scanner protocol: the flag conversion, the lock request
// built from the client's settings, and the record buffer resize.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "scancommand.h"

namespace {

// Each row names the command as well as the flag because the command can change the result: 0x88
// is SANE_STATUS_DEVICE_BUSY for a lock, but SANE_STATUS_IO_ERROR for an unlock or a start.
struct FlagCase {
    unsigned char flag;
    CommandType type;
    int expected;
};

TEST(UsbProtoFlags, Table)
{
    // The failing flags are single values, not a range: 0x87 and 0x8A give SANE_STATUS_GOOD
    // although 0x86, 0x88 and 0x89 beside them fail. Flags with the top bit clear, 0x00 and 0x7F,
    // are good too.
    const std::vector<FlagCase> cases = {
        {0x80, CMD_TYPE_SCAN_START, SANE_STATUS_GOOD},
        {0x81, CMD_TYPE_SCAN_START, SANE_STATUS_IO_ERROR},
        {0x83, CMD_TYPE_SCAN_LOCK, SANE_STATUS_IO_ERROR},
        {0x86, CMD_TYPE_SCAN_ADF_STATUS, SANE_STATUS_IO_ERROR},
        {0x87, CMD_TYPE_SCAN_START, SANE_STATUS_GOOD},
        {0x88, CMD_TYPE_SCAN_LOCK, SANE_STATUS_DEVICE_BUSY},
        {0x88, CMD_TYPE_SCAN_UNLOCK, SANE_STATUS_IO_ERROR},
        {0x88, CMD_TYPE_SCAN_START, SANE_STATUS_IO_ERROR},
        {0x89, CMD_TYPE_SCAN_LOCK, SANE_STATUS_IO_ERROR},
        {0x00, CMD_TYPE_SCAN_START, SANE_STATUS_GOOD},
        {0x7F, CMD_TYPE_SCAN_LOCK, SANE_STATUS_GOOD},
        {0x8A, CMD_TYPE_SCAN_LOCK, SANE_STATUS_GOOD},
        {0xFF, CMD_TYPE_SCAN_UNLOCK, SANE_STATUS_GOOD},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertResponseFlagToErrorCode(c.flag, c.type), c.expected)
            << "flag 0x" << std::hex << int(c.flag) << " type " << std::dec << c.type;
}

// Fills the fields the tables don't vary with values that differ from each other, so that a
// request built from the wrong field, such as height for width, shows up as a mismatch.
SettingInfo settings(unsigned char bitDepth, CompressionType comp, bool feeder, unsigned char isClient,
                     unsigned short xres, unsigned short yres)
{
    SettingInfo s;
    std::memset(&s, 0, sizeof s);
    s.bitDepth = bitDepth;
    s.compType = comp;
    s.width = 2480;
    s.height = 3508;
    s.xStart = 11;
    s.yStart = 22;
    s.xResolution = xres;
    s.yResolution = yres;
    s.feederEnabled = feeder;
    s.backgroundRemoval = 5;
    s.backgroundRemovalParam = 7;
    s.BrightnessParam = 40;
    s.ContrastParam = 60;
    s.isClient = isClient;
    return s;
}

// Inputs first (in, kw), then the values expected in the request. The rows are filled by position,
// so a new member must be added at the same place in every row.
struct LockCase {
    const char* name;
    SettingInfo in;
    bool kw;
    unsigned char depth, mode, level, source, duplex, contrast;
    unsigned short xres, yres;
};

TEST(UsbProtoLockRequest, Table)
{
    // A 1200 dpi xResolution on the feeder brings both axes to 600, so 1200x300 becomes 600x600
    // and y even rises; 300x1200 keeps its y, and the flatbed keeps 1200. Source is 1 for the
    // flatbed, 4 for the feeder with isClient 0, and 3 with isClient 1 or 2. With kw set, the rows
    // expect mode 2, level 70, duplex 0 and contrast 0.
    const std::vector<LockCase> cases = {
        {"colour jpeg flatbed 1200", settings(24, COMPRESSION_JPEG, false, 0, 1200, 1200), false,
         3, 2, 70, 1, 1, 60, 1200, 1200},
        {"bw feeder single 1200x300", settings(1, COMPRESSION_JPEG, true, 0, 1200, 300), false,
         1, 0, 0, 4, 1, 60, 600, 600},
        {"bw feeder single 1200x300 KW", settings(1, COMPRESSION_JPEG, true, 0, 1200, 300), true,
         1, 2, 70, 4, 0, 0, 600, 600},
        {"grey uncompressed", settings(8, COMPRESSION_NONE, false, 0, 300, 300), false,
         2, 0, 0, 1, 1, 60, 300, 300},
        {"grey uncompressed KW", settings(8, COMPRESSION_NONE, false, 0, 300, 300), true,
         2, 2, 70, 1, 0, 0, 300, 300},
        {"wicked feeder multi 600", settings(24, COMPRESSION_WICKED, true, 1, 600, 1200), false,
         3, 1, 70, 3, 1, 60, 600, 1200},
        {"feeder 300x1200 stays", settings(8, COMPRESSION_JPEG, true, 2, 300, 1200), false,
         2, 2, 70, 3, 1, 60, 300, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReqScanLock req;
        // Filled with a non-zero pattern so that a byte BuildScanLockRequest leaves unwritten
        // fails the zero checks below.
        std::memset(&req, 0xAA, sizeof req);
        BuildScanLockRequest(&c.in, c.kw, &req);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&req);
        // 0x2F is 47, the number of bytes that follow this 8-byte header on the wire.
        const unsigned char header[8] = {0x1B, 0x53, 0x05, 0x00, 0x2F, 0x00, 0x80, 0x00};
        EXPECT_EQ(std::memcmp(b, header, 8), 0);
        EXPECT_EQ(req.depth, c.depth);
        EXPECT_EQ(req.compressionMode, c.mode);
        EXPECT_EQ(req.compressionLevel, c.level);
        EXPECT_EQ(req.filter, 3);
        EXPECT_EQ(req.scanSource, c.source);
        EXPECT_EQ(req.duplex, c.duplex);
        EXPECT_EQ(req.contrast, c.contrast);
        EXPECT_EQ(req.xResolution, c.xres);
        EXPECT_EQ(req.yResolution, c.yres);
        EXPECT_EQ(req.width, 2480u);
        EXPECT_EQ(req.height, 3508u);
        EXPECT_EQ(req.xOffset, 11u);
        EXPECT_EQ(req.yOffset, 22u);
        EXPECT_EQ(req.brightness, 40);
        // The setting is 5, so this checks that a non-zero value becomes a plain true.
        EXPECT_EQ(req.backgroundRemoval, true);
        EXPECT_EQ(req.backgroundRemovalParam, 7);
        // Every byte without a rule is 0: mirror to colour drop-out, edit,
        // descreen, document source to colour balance, and the tail padding.
        for (size_t off : {34, 35, 36, 37, 38, 39, 40, 43, 44, 47, 48, 49, 50, 51, 52, 53, 54, 55})
            EXPECT_EQ(b[off], 0) << "offset " << off;
    }
}

TEST(UsbProtoLockRequest, BackgroundRemovalOffIsZero)
{
    SettingInfo s = settings(24, COMPRESSION_NONE, false, 0, 300, 300);
    s.backgroundRemoval = 0;
    ReqScanLock req;
    BuildScanLockRequest(&s, false, &req);
    EXPECT_EQ(req.backgroundRemoval, false);
    // The parameter is carried over even when removal is off.
    EXPECT_EQ(req.backgroundRemovalParam, 7);
}

TEST(UsbProtoScanBuffer, GrowsKeepingContents)
{
    unsigned char* b = getScanBuffer(nullptr, 16);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(i);
    // The old pointer is given up here: the block may move, so from now on only g is used and
    // freed.
    unsigned char* g = getScanBuffer(b, 4096);
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(g[i], i);
    std::free(g);
}

} // namespace
