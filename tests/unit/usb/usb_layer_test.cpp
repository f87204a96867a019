// The usbfs device layer against the simulated bus: device search, string
// descriptors, bulk chunking in both variants, failure results, endpoint
// maintenance and the variant marker.
#include "descriptors.h"
#include "usbtest_support.h"

#include <errno.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using usbsim::DeviceConfig;
using usbsim::Transfer;
using usbtest::Fd;

namespace {

// The IDs are unsigned 16-bit so that values such as 0x9abc keep their top bit. With scanner off,
// the tests queue the incoming data themselves.
DeviceConfig usbDevice(int bus, int address, uint16_t vid, uint16_t pid)
{
    DeviceConfig s;
    s.bus = bus;
    s.address = address;
    s.vid = vid;
    s.pid = pid;
    s.scanner = false;
    return s;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, not
// the test that called it.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Runs one search into an exactly sized heap table and returns the (vid, pid)
// of every stored device, closing their handles.
std::vector<std::pair<int, int>> search(short vid, short pid, bool compareWithPID, int* count)
{
    auto* table = static_cast<ZARV_USB_DEV*>(calloc(ZARV_USB_MAX_DEVICES, sizeof(ZARV_USB_DEV)));
    *count = zarv_find_device(vid, pid, &table, compareWithPID);
    std::vector<std::pair<int, int>> found;
    // A count of -1 skips the loop, so a failed search gives an empty list. The handles are closed
    // here because a successful search passes them to its caller.
    for (int i = 0; i < *count; ++i) {
        EXPECT_GT(table[i].fd, 0);
        found.emplace_back(int(table[i].dev_des.idVendor), int(table[i].dev_des.idProduct));
        close(table[i].fd);
    }
    free(table);
    return found;
}

class UsbLayerDeviceSearch : public usbtest::SimTest {};

TEST_F(UsbLayerDeviceSearch, MatchesVendorAndOptionallyProduct)
{
    add(usbDevice(1, 2, 0x1209, 0x0001));
    add(usbDevice(1, 3, 0x1209, 0x0002));
    add(usbDevice(2, 4, 0x9abc, 0xfffe));  // IDs with the top bit set
    add(usbDevice(2, 5, 0x9abd, 0x0001));  // another vendor
    // A file and a non-numbered directory beside the buses, the latter holding
    // a node that would match: both are passed over.
    auto desc = usbsim::deviceDescriptor(usbDevice(1, 9, 0x1209, 0x0001));
    // None of these entries may be opened as a device. Each holds a descriptor with vendor 0x1209
    // and product 1, so a search that took one in would report an extra match in the first case.
    writeFile("/dev/bus/usb/devices", desc);
    ASSERT_EQ(mkdir("/dev/bus/usb/usb1", 0755), 0);
    writeFile("/dev/bus/usb/usb1/001", desc);
    writeFile("/dev/bus/usb/001/x01", desc); // a non-numbered entry inside a bus

    struct Case {
        int vid, pid;
        bool compare;
        // A multiset keeps duplicates, so a device reported twice makes the comparison fail.
        std::multiset<std::pair<int, int>> expected;
    };
    const std::vector<Case> cases = {
        {0x1209, 0x000e, false, {{0x1209, 1}, {0x1209, 2}}},
        {0x1209, 0x0002, true, {{0x1209, 2}}},
        {0x1209, 0x0003, true, {}},
        {0x9abc, 0xfffe, true, {{0x9abc, 0xfffe}}},
        {0x9abc, 0, false, {{0x9abc, 0xfffe}}},
        {0x4321, 0x0001, false, {}},
    };
    // Taken after the bus and its nodes are set up, so their own descriptors are already counted.
    const size_t baseline = testfd::openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid << " " << c.compare);
        int count = -2;
        // The search takes signed shorts: 0x9abc arrives as -25924 while the descriptor holds
        // 39612. A comparison that doesn't bring both to the same 16-bit form would miss the
        // device.
        auto found = search(static_cast<short>(c.vid), static_cast<short>(c.pid), c.compare, &count);
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
        std::multiset<std::pair<int, int>> got(found.begin(), found.end());
        EXPECT_EQ(got, c.expected);
        // Non-matching candidates were closed again.
        EXPECT_EQ(testfd::openDescriptors(), baseline);
    }
}

TEST_F(UsbLayerDeviceSearch, NodeThatCannotBeOpenedForWritingIsNotReported)
{
    usbsim::Device& ro = add(usbDevice(1, 2, 0x1209, 0x0001));
    add(usbDevice(1, 3, 0x1209, 0x0001));
    // Root ignores permission bits; a read-only bind mount stops it.
    ASSERT_EQ(mount(ro.node().c_str(), ro.node().c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // Linux ignores MS_RDONLY when a bind mount is created, so read-only needs this second call.
    ASSERT_EQ(mount(nullptr, ro.node().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    // Confirms the setup: if the node could still be opened for writing, the test would prove
    // nothing.
    ASSERT_LT(open(ro.node().c_str(), O_RDWR | O_CLOEXEC), 0);

    auto* table = static_cast<ZARV_USB_DEV*>(calloc(ZARV_USB_MAX_DEVICES, sizeof(ZARV_USB_DEV)));
    int count = zarv_find_device(0x1209, 1, &table, true);
    ASSERT_EQ(count, 1);
    struct stat a, b;
    // Both devices have the same IDs, so only the inode tells that the handle belongs to node 003.
    ASSERT_EQ(fstat(table[0].fd, &a), 0);
    ASSERT_EQ(stat("/dev/bus/usb/001/003", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(table[0].fd);
    free(table);
    umount(ro.node().c_str());
}

TEST_F(UsbLayerDeviceSearch, StoresAtMost64AndClosesTheRest)
{
    // Two more than the table holds, spread over two buses: 40 devices on bus 1 and 26 on bus 2.
    // The limit therefore has to hold across bus directories, not within one.
    for (int i = 0; i < 66; ++i)
        add(usbDevice(1 + i / 40, 1 + i % 40, 0x1209, 0x0001));
    const size_t baseline = testfd::openDescriptors();
    int count = 0;
    auto found = search(0x1209, 1, true, &count); // ASan guards the exact 64-entry table
    EXPECT_EQ(count, ZARV_USB_MAX_DEVICES);
    EXPECT_EQ(found.size(), 64u);
    // search() closes the 64 stored handles, so any surplus here would be a handle the library
    // opened for a device it didn't store.
    EXPECT_EQ(testfd::openDescriptors(), baseline);
}

TEST_F(UsbLayerDeviceSearch, NullTableGivesMinusOne)
{
    // A matching device is present, so -1 can only come from the missing table and not from an
    // empty bus.
    add(usbDevice(1, 2, 0x1209, 0x0001));
    ZARV_USB_DEV* none = nullptr;
    EXPECT_EQ(zarv_find_device(0x1209, 1, &none, false), -1);
    EXPECT_EQ(zarv_find_device(0x1209, 1, nullptr, false), -1);
}

// ---- strings ----

class UsbLayerStrings : public usbtest::SimTest {};

TEST_F(UsbLayerStrings, DeviceRecordFromDescriptorAndStrings)
{
    struct Case {
        const char* name;
        std::u16string manufacturer, product, serial;
        // When set, replaces the language list the device sends. Without a language ID no string
        // can be requested, so the {2, 3} row, a bare descriptor header, expects all three texts
        // to be empty.
        std::optional<std::vector<uint8_t>> rawLang;
        const char *wantManufacturer, *wantProduct, *wantSerial;
    };
    const std::vector<Case> cases = {
        {"all three", u"Kelmot", u"Q227 Scanner", u"SN-0042", std::nullopt, "Kelmot", "Q227 Scanner", "SN-0042"},
        {"no product string", u"Kelmot", u"", u"SN-1", std::nullopt, "Kelmot", "", "SN-1"},
        {"Latin-1 passes, above U+00FF is ?", u"Caf\u00e9", u"Q227", u"A\u0141B\u20ac", std::nullopt,
         "Caf\xe9", "Q227", "A?B?"},
        {"language list of 2 bytes", u"Kelmot", u"Q227", u"SN-2", std::vector<uint8_t>{2, 3}, "", "", ""},
    };
    int address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceConfig s = usbDevice(1, address++, 0x9abc, 0x8001);
        s.manufacturer = c.manufacturer;
        s.product = c.product;
        s.serial = c.serial;
        s.rawLangDescriptor = c.rawLang;
        usbsim::Device& d = add(s);
        Fd fd(usbtest::openNode(d));
        ASSERT_GT(fd.get(), 0);
        usb_device_descriptor desc;
        // Reading the node from its start gives the 18-byte device descriptor. converToDevRes
        // takes the IDs from it and uses the handle to fetch the strings.
        ASSERT_EQ(read(fd.get(), &desc, sizeof desc), 18);

        USBFindDevRes res = converToDevRes(fd.get(), desc);
        EXPECT_EQ(res.fd, fd.get());
        EXPECT_EQ(res.vid, 0x9abc); // widened without sign
        EXPECT_EQ(res.pid, 0x8001);
        EXPECT_STREQ(res.Manufacturer, c.wantManufacturer);
        EXPECT_STREQ(res.Product, c.wantProduct);
        EXPECT_STREQ(res.SerialNumber, c.wantSerial);
        // Nothing is written past the text.
        EXPECT_EQ(res.SerialNumber[std::strlen(c.wantSerial) + 1], '\0');
        // Together with the byte after the serial number's terminator, this checks that the unused
        // part of the fixed-size fields is zero.
        EXPECT_EQ(res.Product[ZARV_USB_STRING_LEN - 1], '\0');
    }
}

TEST_F(UsbLayerStrings, RequestsUseTheFirstLanguageOfTheList)
{
    DeviceConfig s = usbDevice(1, 2, 0x1209, 1);
    s.manufacturer = u"M";
    s.product = u"P";
    s.serial = u"S";
    // Two languages, so that choosing the last one, or a fixed 0x0409, would be noticed.
    s.langids = {0x0407, 0x0409};
    usbsim::Device& d = add(s);
    Fd fd(usbtest::openNode(d));
    char buf[64];
    // The result counts characters without the terminator, hence 1 for "S".
    ASSERT_EQ(zarv_get_string_simple(fd.get(), 3, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "S");

    auto log = d.transfers();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& t : log) {
        EXPECT_EQ(t.kind, Transfer::Control);
        EXPECT_EQ(t.requestType, 0x80);
        EXPECT_EQ(t.request, 6);
        // The request asks for 255 bytes, the most a one-byte descriptor length can state,
        // although buf holds only 64. The caller's size limits the converted text, not the
        // transfer.
        EXPECT_EQ(t.requested, 255u);
        EXPECT_EQ(t.timeoutMs, 1000u);
    }
    // The high byte is descriptor type 3 (string) and the low byte the index: 0x0300 asks for the
    // language list, 0x0303 for string 3. The list has to come first because the second request
    // carries its language ID in index.
    EXPECT_EQ(log[0].value, 0x0300);
    EXPECT_EQ(log[0].index, 0);
    EXPECT_EQ(log[1].value, 0x0303);
    EXPECT_EQ(log[1].index, 0x0407);
}

TEST_F(UsbLayerStrings, MalformedAnswersAndSmallBuffers)
{
    DeviceConfig s = usbDevice(1, 2, 0x1209, 1);
    s.manufacturer = u"Kelmot";
    s.rawStrings[4] = {6, 4, 'A', 0, 'B', 0};        // wrong descriptor type
    s.rawStrings[5] = {20, 3, 'A', 0, 'B', 0};       // announces more than arrives
    s.rawStrings[6] = {5, 3, 'A', 0, 'B'};           // odd length: last unit's high byte missing
    usbsim::Device& d = add(s);
    Fd fd(usbtest::openNode(d));
    // A null text means the call fails and the buffer's contents are not checked.
    struct Case {
        int index;
        size_t buflen;
        int result;
        const char* text;
    };
    // Each failure has its own negative result: -5 for the wrong type, -27 for a descriptor that
    // states 20 bytes when 6 arrive. The 5-byte descriptor still gives "AB", its lone last byte
    // counting as a character with high byte 0.
    const std::vector<Case> cases = {
        {1, 64, 6, "Kelmot"},
        {1, 4, 3, "Kel"},   // stops at buflen - 1 characters
        {1, 1, 0, ""},
        {4, 64, -5, nullptr},
        {5, 64, -27, nullptr},
        {6, 64, 2, "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " buflen " << c.buflen);
        // Eight spare bytes follow the stated size, so a write just past it lands on an 'x'
        // instead of outside the vector.
        std::vector<char> buf(c.buflen + 8, 'x');
        EXPECT_EQ(zarv_get_string_simple(fd.get(), c.index, buf.data(), c.buflen), c.result);
        if (c.text != nullptr) {
            EXPECT_STREQ(buf.data(), c.text);
        }
        EXPECT_EQ(buf[c.buflen], 'x'); // never past buflen
    }
}

// ---- bulk transfers ----

class UsbLayerBulk : public usbtest::SimTest {
protected:
    void SetUp() override
    {
        // Must run first, since it creates the bus that add() uses.
        SimTest::SetUp();
        dev_ = &add(usbDevice(1, 2, 0x1209, 1));
        fd_ = usbtest::openNode(*dev_);
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        close(fd_);
        SimTest::TearDown();
    }
    // Lists the bulk reads in order as (bytes asked for, result). A failed read has the result -1.
    std::vector<std::pair<unsigned, int>> inChunks() const
    {
        std::vector<std::pair<unsigned, int>> v;
        for (const auto& t : usbtest::bulkTransfers(*dev_, ZARV_EP_IN))
            v.emplace_back(t.requested, t.result);
        return v;
    }
    usbsim::Device* dev_ = nullptr;
    int fd_ = -1;
};

TEST_F(UsbLayerBulk, ReadOf1000From700ByteMessageChunked)
{
    auto msg = usbtest::pattern(700);
    dev_->queueIn(msg);
    std::vector<uint8_t> buf(1000, 0);
    EXPECT_EQ(zarv_bulk_read(fd_, buf.data(), 1000, 2000), 700);
    // The first chunk comes back full, so the rest, 1000 - 512 = 488, is asked for. Only 188 bytes
    // are left in the message, and that short chunk ends the read with 512 + 188 = 700.
    EXPECT_EQ(inChunks(), (std::vector<std::pair<unsigned, int>>{{512, 512}, {488, 188}}));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
}

TEST_F(UsbLayerBulk, ReadOf1000From700ByteMessageKw)
{
    auto msg = usbtest::pattern(700);
    dev_->queueIn(msg);
    bIsKW = true; // the cached flag decides, not the marker
    std::vector<uint8_t> buf(1000, 0);
    // In this variant a short answer doesn't end the read. After 700 bytes it asks for the missing
    // 300, times out, and returns 0 although the 700 bytes are already in buf.
    EXPECT_EQ(zarv_bulk_read(fd_, buf.data(), 1000, 300), 0);
    auto in = usbtest::bulkTransfers(*dev_, ZARV_EP_IN);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].requested, 1000u);
    EXPECT_EQ(in[0].result, 700);
    EXPECT_EQ(in[1].requested, 300u);
    EXPECT_EQ(in[1].err, ETIMEDOUT);
    EXPECT_EQ(in[1].timeoutMs, 300u);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
    // The liveness probe followed the failed chunk.
    auto log = dev_->transfers();
    EXPECT_EQ(log.back().kind, Transfer::Control);
}

TEST_F(UsbLayerBulk, KwReadCollectsShortMessagesUpToTheSize)
{
    dev_->queueIn(usbtest::pattern(8));
    dev_->queueIn(usbtest::pattern(12, 9));
    bIsKW = true;
    std::vector<uint8_t> buf(20, 0);
    // 8 bytes leave 12 to fetch, which the second message fills exactly, so the read ends without
    // waiting for a time-out.
    EXPECT_EQ(zarv_bulk_read(fd_, buf.data(), 20, 1000), 20);
    EXPECT_EQ(inChunks(), (std::vector<std::pair<unsigned, int>>{{20, 8}, {12, 12}}));
}

TEST_F(UsbLayerBulk, WriteGoesOutIn512ByteChunks)
{
    auto data = usbtest::pattern(1200);
    EXPECT_EQ(zarv_bulk_write(fd_, data.data(), 1200, 5000), 1200);
    auto out = usbtest::bulkTransfers(*dev_, ZARV_EP_OUT);
    ASSERT_EQ(out.size(), 3u);
    std::vector<uint8_t> sent;
    // 1200 = 512 + 512 + 176. Each chunk gets the full 5000 ms, so the time-out applies per chunk
    // and not to the whole write.
    const unsigned sizes[] = {512, 512, 176};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].requested, sizes[i]);
        EXPECT_EQ(out[i].timeoutMs, 5000u);
        sent.insert(sent.end(), out[i].data.begin(), out[i].data.end());
    }
    EXPECT_EQ(sent, data);
}

// After a failed chunk the library probes the device to choose the result: 0 means it is still
// there, -1 that it is gone. A caller can't tell from 0 whether some bytes had already moved.
TEST_F(UsbLayerBulk, FailuresAreZeroWhileConnectedAndMinusOneWhenGone)
{
    std::vector<uint8_t> buf(64, 0);
    // Connected: a read that times out and a write into a stalled endpoint.
    EXPECT_EQ(zarv_bulk_read(fd_, buf.data(), 64, 100), 0);
    dev_->setStall(ZARV_EP_OUT, true);
    EXPECT_EQ(zarv_bulk_write(fd_, buf.data(), 64, 100), 0);
    // Bytes moved before the failure are not reported: a full first chunk,
    // then nothing more within the time-out.
    dev_->setStall(ZARV_EP_OUT, false);
    dev_->queueIn(usbtest::pattern(512));
    std::vector<uint8_t> big(1000, 0);
    // Drops the timed-out read from above, so that inChunks() lists only the next one.
    dev_->clearTransfers();
    EXPECT_EQ(zarv_bulk_read(fd_, big.data(), 1000, 100), 0);
    EXPECT_EQ(inChunks(), (std::vector<std::pair<unsigned, int>>{{512, 512}, {488, -1}}));
    // Unplugged: the probe fails too.
    dev_->unplug();
    EXPECT_EQ(zarv_bulk_read(fd_, buf.data(), 64, 100), -1);
    EXPECT_EQ(zarv_bulk_write(fd_, buf.data(), 64, 100), -1);
}

// A descriptor of 0 is refused like a negative one, and so is a null buffer, with -1. A length of
// zero or less gives 0. All of this is decided before the bus is touched, so the log stays empty.
TEST_F(UsbLayerBulk, RefusedArgumentsMakeNoTransfer)
{
    char buf[8];
    EXPECT_EQ(zarv_bulk_read(0, buf, 8, 100), -1);
    EXPECT_EQ(zarv_bulk_read(-3, buf, 8, 100), -1);
    EXPECT_EQ(zarv_bulk_read(fd_, nullptr, 8, 100), -1);
    EXPECT_EQ(zarv_bulk_write(0, buf, 8, 100), -1);
    EXPECT_EQ(zarv_bulk_write(fd_, nullptr, 8, 100), -1);
    EXPECT_EQ(zarv_bulk_read(fd_, buf, 0, 100), 0);
    EXPECT_EQ(zarv_bulk_write(fd_, buf, -1, 100), 0);
    EXPECT_TRUE(dev_->transfers().empty());
}

TEST_F(UsbLayerBulk, BlockedReadFailsWithMinusOneWhenUnplugged)
{
    // Unplugs only once the read is waiting in the device, so the failure hits a transfer in
    // progress. The read's 20 s time-out is far longer than the 5 s wait, so it can't end the read
    // first.
    std::thread unplugger([this] {
        if (dev_->waitForPendingRead(5s))
            dev_->unplug();
    });
    char buf[64];
    int r = zarv_bulk_read(fd_, buf, 64, 20000);
    // The thread uses dev_, so it must finish before the fixture is torn down.
    unplugger.join();
    EXPECT_EQ(r, -1);
}

// ---- endpoints, handles, interface operations ----

class UsbLayerEndpoints : public usbtest::SimTest {};

TEST_F(UsbLayerEndpoints, ClearHaltAndResetEp)
{
    usbsim::Device& d = add(usbDevice(1, 2, 0x1209, 1));
    Fd fd(usbtest::openNode(d));
    d.setStall(ZARV_EP_IN, true);
    EXPECT_EQ(zarv_clear_halt(fd.get(), ZARV_EP_IN), SANE_STATUS_GOOD);
    EXPECT_FALSE(d.stalled(ZARV_EP_IN));
    EXPECT_EQ(zarv_resetep(fd.get(), ZARV_EP_OUT), SANE_STATUS_GOOD);
    auto log = d.transfers();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Transfer::ClearHalt);
    EXPECT_EQ(log[0].ep, ZARV_EP_IN);
    EXPECT_EQ(log[1].kind, Transfer::ResetEp);
    EXPECT_EQ(log[1].ep, ZARV_EP_OUT);

    d.unplug();
    // With the device gone, both calls report SANE_STATUS_IO_ERROR instead of a raw errno or -1.
    EXPECT_EQ(zarv_clear_halt(fd.get(), ZARV_EP_IN), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(zarv_resetep(fd.get(), ZARV_EP_IN), SANE_STATUS_IO_ERROR);
}

TEST_F(UsbLayerEndpoints, InterfaceOperationsAddressInterfaceZero)
{
    DeviceConfig s = usbDevice(1, 2, 0x1209, 1);
    // Gives the first detach a driver to remove; the second then fails.
    s.kernelDriverBound = true;
    usbsim::Device& d = add(s);
    Fd fd(usbtest::openNode(d));
    EXPECT_EQ(zarv_claim_interface(fd.get()), 0);
    EXPECT_EQ(zarv_release_interface(fd.get()), 0);
    EXPECT_EQ(zarv_detach_driver(fd.get()), 0);
    EXPECT_EQ(zarv_detach_driver(fd.get()), -1); // nothing bound any more
    auto log = d.transfers();
    // The failed second detach is logged too, which makes four entries.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, Transfer::Claim);
    EXPECT_EQ(log[1].kind, Transfer::Release);
    EXPECT_EQ(log[2].kind, Transfer::Ioctl);
    EXPECT_EQ(log[2].ioctlCode, static_cast<unsigned>(USBDEVFS_DISCONNECT));
    for (const auto& t : log)
        EXPECT_EQ(t.ep, 0u);
    EXPECT_EQ(zarv_init(fd.get()), 0);
    EXPECT_EQ(zarv_open_device(-5), 0);
}

TEST(UsbLayerHandles, CloseNeverClosesDescriptorZero)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // 0 stands for no device here, as in the bulk calls. If it were closed, the next open() would
    // get number 0, which the library refuses as a handle.
    zarv_close_device(0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    zarv_close_device(fd);
    EXPECT_TRUE(testfd::closed(fd));
    close(saved);
}

TEST(UsbLayerMarker, ExistenceAloneSwitchesTheVariant)
{
    // Starts from the wrong value to show that CheckIsKW also clears the cached flag when the
    // marker is missing.
    bIsKW = true;
    EXPECT_FALSE(CheckIsKW());
    EXPECT_FALSE(bIsKW);
    usbtest::setMarker(true);
    EXPECT_TRUE(CheckIsKW());
    EXPECT_TRUE(bIsKW);
    // Even mode 0 must not matter, because the marker is looked for and not read.
    ASSERT_EQ(chmod(usbtest::markerPath().c_str(), 0), 0);
    EXPECT_TRUE(CheckIsKW());
    // The file has to go first, since mkdir fails on a path that exists.
    usbtest::setMarker(false);
    ASSERT_EQ(mkdir(usbtest::markerPath().c_str(), 0700), 0); // a directory counts as well
    EXPECT_TRUE(CheckIsKW());
    ASSERT_EQ(rmdir(usbtest::markerPath().c_str()), 0);
    EXPECT_FALSE(CheckIsKW());
}

} // namespace
