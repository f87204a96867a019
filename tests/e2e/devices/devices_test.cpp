/*
 * The daemon's core framing and USB device commands end to end: a client
 * drives the real daemon, whose usbfs requests reach the simulated bus, and
 * every reply is checked against what the bus logged and against what the
 * connection process holds open.
 *
 * Framing faults show up as replies out of step, so each case is followed by
 * a command whose reply could not come from anything else, and then by a
 * quiet window in which no further byte may arrive.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "devices_support.h"
#include "program.h"

namespace zarv::e2e::devices {
namespace {

using client::Client;
using client::describe;
using client::FoundDevice;
using client::Silence;
using usbsim::Transfer;

constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;

// ---- framing ------------------------------------------------------------------

class DevicesFraming : public DevicesFixture
{
protected:
    void SetUp() override
    {
        DevicesFixture::SetUp();
        dev = &bus->add(deviceAt(1, 2, kVid, kPid, u"FRAME-1"));
        ASSERT_NO_FATAL_FAILURE(startAndConnect());
        auto found = find(kVid, kPid, true);
        ASSERT_EQ(found.count, 1);
        handle = found.devices[0].fd;
        ASSERT_GT(handle, 0);
        dev->clearTransfers();
    }

    // A clear-halt whose reply (0) and log entry (its endpoint) can only come
    // from this very command, then nothing more on the connection.
    void expectClearHaltAnsweredAlone(unsigned ep)
    {
        size_t before = transfersOfKind(*dev, Transfer::ClearHalt).size();
        auto r = client.clearHalt(handle, ep);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, 0);
        auto halts = transfersOfKind(*dev, Transfer::ClearHalt);
        ASSERT_EQ(halts.size(), before + 1);
        EXPECT_EQ(halts.back().ep, ep);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    }

    usbsim::Device* dev = nullptr;
    int handle = -1;
};

// Nothing after an unassigned code is read as its request: the very next four
// bytes are the next command code.
TEST_F(DevicesFraming, UnassignedCodeIsFollowedDirectlyByTheNextCode)
{
    const uint32_t codes[] = {20, 21, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t code : codes) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        sendRaw(wireWords({code, USB_CLEAR_DEV, static_cast<uint32_t>(handle), usbsim::kEpIn}));
        ASSERT_EQ(result(), 0);
        EXPECT_EQ(transfersOfKind(*dev, Transfer::ClearHalt).back().ep, usbsim::kEpIn);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    }
    // Several in a row, then two commands.
    sendRaw(wireWords({20, 0xFFFFFFFFu, 99, USB_RESET_DEVEP, static_cast<uint32_t>(handle), usbsim::kEpOut,
                       USB_CLEAR_DEV, 0x7FFFFFFF, usbsim::kEpIn}));
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(result(), 9); // no such descriptor
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    auto resets = transfersOfKind(*dev, Transfer::ResetEp);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].ep, usbsim::kEpOut);
}

// A request that stays short is neither performed nor answered, and the
// next command is read from what follows.
TEST_F(DevicesFraming, ShortRequestIsDroppedWithoutReplyAndTheStreamGoesOn)
{
    const std::string keep = std::string(kScanDir) + "/keep.tmp";
    ASSERT_TRUE(writeFile(keep, {1, 2, 3}));
    const std::string keepAsNamed = std::string(kScanDirAsNamed) + "/keep.tmp";

    SettingInfo info = client::toSettingInfo({});
    USBScanLockReq lock{};
    lock.devfd = handle;
    lock.info = info;
    USBFindDevReq findReq{};
    findReq.vid = kVid;
    findReq.pid = kPid;
    findReq.compareWithPID = true;
    USBClearDevEpReq clear{handle, usbsim::kEpIn};
    USBCommonReq common{handle};

    auto bytesOf = [](const auto& rec, size_t n) {
        Bytes b(n);
        std::memcpy(b.data(), &rec, n);
        return b;
    };
    struct Case {
        const char* what;
        uint32_t code;
        Bytes request; // fewer bytes than the code's record
    };
    const std::vector<Case> cases = {
        {"find, 11 of 12", USB_FIND_DEV, bytesOf(findReq, 11)},
        {"open, 2 of 4", USB_OPEN_DEV, bytesOf(common, 2)},
        {"close of the live handle, 3 of 4", USB_CLOSE_DEV, bytesOf(common, 3)},
        {"clear halt, 4 of 8", USB_CLEAR_DEV, bytesOf(clear, 4)},
        {"reset endpoint, 7 of 8", USB_RESET_DEVEP, bytesOf(clear, 7)},
        {"lock, 39 of 40", USB_SCAN_LOCK, bytesOf(lock, 39)},
        {"device properties, 1 of 4", USB_SCAN_DEVPROPERTIES, bytesOf(common, 1)},
        {"delete file, path without the rest of its field", CMD_DELETE_FILE,
         Bytes(keepAsNamed.begin(), keepAsNamed.end() + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = wireWords({c.code});
        wire.insert(wire.end(), c.request.begin(), c.request.end());
        sendRaw(wire);
        ASSERT_TRUE(waitDaemonDrained(client));
        EXPECT_EQ(client.expectSilence(e2e::kShortRequestGivenUp), Silence::Quiet);
        ASSERT_NO_FATAL_FAILURE(expectClearHaltAnsweredAlone(usbsim::kEpOut));
    }
    // None of them reached the device, closed the handle or deleted the file.
    for (auto& t : dev->transfers())
        EXPECT_EQ(t.kind, Transfer::ClearHalt) << "a dropped request reached the device";
    EXPECT_TRUE(dev->scanner().requests().empty());
    EXPECT_TRUE(std::filesystem::exists(keep));
    std::filesystem::remove(keep);
}

// The one short request that is answered; the rest of its record, sent later,
// is read as the start of the next commands.
TEST_F(DevicesFraming, ShortReopenAnswers9AndItsTailIsReadAsTheNextCommands)
{
    USBReopenDevReq req{};
    req.devfd = handle;
    req.vid = kVid;
    req.pid = kPid;
    client::copyText(req.SerialNumber, "FRAME-1"); // would match if the short record were taken
    constexpr size_t kSent = 1000;
    Bytes wire = wireWords({USB_REOPEN_DEV});
    const auto* raw = reinterpret_cast<const uint8_t*>(&req);
    wire.insert(wire.end(), raw, raw + kSent);
    sendRaw(wire);
    auto reply = client.readRecord<USBReopenDevRes>(kWait);
    ASSERT_TRUE(reply.ok()) << describe(reply.error());
    EXPECT_EQ(reply->ret, 9);
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);

    // The 36 bytes that complete the record: three whole commands.
    Bytes tail = wireWords({USB_CLEAR_DEV, static_cast<uint32_t>(handle), usbsim::kEpIn,    //
                            USB_RESET_DEVEP, static_cast<uint32_t>(handle), usbsim::kEpOut, //
                            USB_CLEAR_DEV, 0x7FFFFFFF, usbsim::kEpIn});
    ASSERT_EQ(tail.size(), sizeof req - kSent);
    sendRaw(tail);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(result(), 9);
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    auto halts = transfersOfKind(*dev, Transfer::ClearHalt);
    auto resets = transfersOfKind(*dev, Transfer::ResetEp);
    ASSERT_EQ(halts.size(), 1u); // the old handle is still the device's
    EXPECT_EQ(halts[0].ep, usbsim::kEpIn);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].ep, usbsim::kEpOut);
}

// The network scan job commands are not served yet: their request is read,
// nothing is sent, and the next command is answered.
// The network job codes take their whole request: words of USB_OPEN_DEV in
// it, read as commands, would be answered. Without a scanner at the address
// each fails with 9 (the start with its 264-byte reply, the abort with a
// bare result), and the next command is read in step.
TEST_F(DevicesFraming, NetworkJobCodesReadTheirWholeRequest)
{
    const std::tuple<uint32_t, size_t, size_t> codes[] = {
        {TCP_SCAN_START, sizeof(TCPScanStartReq), sizeof(TCPScanStartRes)},
        {TCP_SCAN_ABORT, sizeof(TCPScanAbortReq), sizeof(int)},
    };
    for (auto [code, size, replySize] : codes) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        Bytes wire = wireWords({code});
        for (size_t i = 0; i < size / 4; i++) {
            Bytes w = wireWords({USB_OPEN_DEV});
            wire.insert(wire.end(), w.begin(), w.end());
        }
        Bytes next = wireWords({USB_CLEAR_DEV, static_cast<uint32_t>(handle), usbsim::kEpIn});
        wire.insert(wire.end(), next.begin(), next.end());
        sendRaw(wire);
        auto reply = client.readExact(replySize, kWait);
        ASSERT_TRUE(reply.ok()) << describe(reply.error());
        int first = 0;
        std::memcpy(&first, reply->data(), sizeof first);
        EXPECT_EQ(first, SANE_STATUS_IO_ERROR);
        ASSERT_EQ(result(), 0);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    }
    EXPECT_EQ(transfersOfKind(*dev, Transfer::ClearHalt).size(), std::size(codes));
}

// ---- finding devices --------------------------------------------------------------

class DevicesFind : public DevicesFixture
{
protected:
    struct Expected {
        std::string node;
        uint16_t vid, pid;
        std::string manufacturer, product, serial;
    };

    // The reply carries exactly `want` in the order the tree lists them, each
    // record's handle open on its own node in the connection process.
    void expectRecords(const client::FindReply& reply, std::vector<Expected> want)
    {
        auto order = nodesInListingOrder(
            want.empty() ? kDevRoot
                         : std::filesystem::path(want[0].node).parent_path().parent_path().string());
        std::sort(want.begin(), want.end(), [&](const Expected& a, const Expected& b) {
            return std::find(order.begin(), order.end(), a.node) <
                   std::find(order.begin(), order.end(), b.node);
        });
        ASSERT_EQ(reply.count, static_cast<int>(want.size()));
        ASSERT_EQ(reply.devices.size(), want.size());
        pid_t conn = daemon->connectionProcesses().at(0);
        std::set<int> fds;
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE("record " + std::to_string(i) + ", expected " + want[i].node);
            const FoundDevice& d = reply.devices[i];
            EXPECT_GT(d.fd, 0);
            EXPECT_TRUE(fds.insert(d.fd).second) << "handle " << d.fd << " given twice";
            EXPECT_EQ(fdTarget(conn, d.fd), want[i].node);
            EXPECT_EQ(d.vid, want[i].vid);
            EXPECT_EQ(d.pid, want[i].pid);
            EXPECT_EQ(d.manufacturer, want[i].manufacturer);
            EXPECT_EQ(d.product, want[i].product);
            EXPECT_EQ(d.serial, want[i].serial);
        }
    }

    void closeAll(const client::FindReply& reply)
    {
        for (auto& d : reply.devices)
            EXPECT_EQ(client.closeDevice(d.fd).valueOr(-1), 0);
    }
};

TEST_F(DevicesFind, VendorAloneOrWithProductMatchesOnTheLow16BitsOfEachId)
{
    struct Dev {
        int bus, address;
        uint16_t vid, pid;
        const char16_t* serial;
    };
    const Dev devs[] = {
        {1, 2, 0x1209, 0x0001, u"A"}, {1, 3, 0x1209, 0x0003, u"F"}, {2, 2, 0x1209, 0x0002, u"B"},
        {2, 3, 0x9abc, 0x0001, u"C"}, {3, 1, 0x8001, 0xFFFE, u"D"}, {3, 2, 0xFFFF, 0x8000, u"E"},
    };
    std::map<std::string, Expected> bySerial;
    for (auto& d : devs) {
        auto& added = bus->add(deviceAt(d.bus, d.address, d.vid, d.pid, d.serial));
        std::string s(d.serial, d.serial + std::char_traits<char16_t>::length(d.serial));
        bySerial[s] = {added.node(), d.vid, d.pid, "Kelmot", "Q227", s};
    }
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    struct Query {
        int vid, pid;
        bool compare;
        std::string expect; // serials of the devices to be reported
    };
    const Query queries[] = {
        {0x1209, 0, false, "AFB"},   {0x1209, 0x000e, false, "AFB"}, // the product is not looked at
        {0x1209, 0x0002, true, "B"}, {0x1209, 0x0004, true, ""},
        {0x9abc, 0x0002, true, ""},  {0x9abc, 0, false, "C"},
        {0x8001, 0xFFFE, true, "D"}, {0x18001, 0x2FFFE, true, "D"}, // values above 0xFFFF
        {-32767, -2, true, "D"},                                    // 0xFFFF8001, 0xFFFFFFFE
        {0xFFFF, 0x8000, true, "E"}, {0x11209, 0x10002, true, "B"},
        {0x8001, 0x7FFE, true, ""}, // high bit of the product counts
        {0x0001, 0, false, ""},     // low bit of 0x8001 alone is no match
    };
    for (auto& q : queries) {
        SCOPED_TRACE(testing::Message() << std::hex << "vid 0x" << q.vid << " pid 0x" << q.pid
                                        << (q.compare ? " with product" : " vendor only"));
        auto reply = find(q.vid, q.pid, q.compare);
        std::vector<Expected> want;
        for (char s : q.expect)
            want.push_back(bySerial.at(std::string(1, s)));
        ASSERT_NO_FATAL_FAILURE(expectRecords(reply, want));
        closeAll(reply);
    }
    EXPECT_TRUE(usbNodesHeld(daemon->connectionProcesses().at(0)).empty());
}

// Only numbered entries are buses and devices; a tree with other names in it
// reports exactly its numbered device.
TEST_F(DevicesFind, EntriesThatAreNotNumberedArePassedOver)
{
    auto& real = bus->add(deviceAt(1, 2, kVid, kPid, u"REAL"));
    const Bytes matching = usbsim::deviceDescriptor(deviceAt(1, 2, kVid, kPid, u"X"));
    const std::vector<std::string> decoys = {
        std::string(kDevRoot) + "/devices", // the listing file of the old tree
        std::string(kDevRoot) + "/7",       // numbered, but no directory
        std::string(kDevRoot) + "/001/abc", // no number inside a bus
        std::string(kDevRoot) + "/001/.5",
        std::string(kDevRoot) + "/usb1/001", // inside a bus without a number
    };
    for (auto& p : decoys)
        ASSERT_TRUE(writeFile(p, matching, 0666)) << p;
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    auto reply = find(kVid, kPid, true);
    expectRecords(reply, {{real.node(), kVid, kPid, "Kelmot", "Q227", "REAL"}});
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    for (auto& p : decoys)
        std::filesystem::remove(p);
    std::filesystem::remove(std::string(kDevRoot) + "/usb1");
}

// Root does not need permission bits, so the node is made unwritable by a
// read-only bind mount of itself.
TEST_F(DevicesFind, NodeThatCannotBeOpenedForWritingIsNotReported)
{
    auto& open = bus->add(deviceAt(1, 2, kVid, kPid, u"RW"));
    auto& locked = bus->add(deviceAt(1, 3, kVid, kPid, u"RO"));
    const std::string node = locked.node();
    ASSERT_EQ(mount(node.c_str(), node.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, node.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    int probe = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_LT(probe, 0) << "the read-only mount did not take";
    if (probe >= 0)
        ::close(probe);
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    auto reply = find(kVid, kPid, true);
    expectRecords(reply, {{open.node(), kVid, kPid, "Kelmot", "Q227", "RW"}});
    EXPECT_TRUE(transfersOfKind(locked, Transfer::Control).empty());
    closeAll(reply);

    // The same node becomes reportable once writable: the mount made the difference.
    ASSERT_EQ(umount2(node.c_str(), 0), 0) << std::strerror(errno);
    reply = find(kVid, kPid, true);
    expectRecords(reply, {{open.node(), kVid, kPid, "Kelmot", "Q227", "RW"},
                          {node, kVid, kPid, "Kelmot", "Q227", "RO"}});
}

TEST_F(DevicesFind, StringsThatCannotBeReadOrNamedStayEmptyAndTheDeviceIsReported)
{
    constexpr uint16_t kVidStrings = 0x1209;
    auto shortLangs = deviceAt(1, 2, kVidStrings, 1, u"LANG2");
    shortLangs.rawLangDescriptor = Bytes{0x02, 0x03}; // a list with no language in it
    auto noProduct = deviceAt(1, 3, kVidStrings, 2, u"NOPROD");
    noProduct.product.clear(); // iProduct 0
    auto wide = deviceAt(1, 4, kVidStrings, 3, u"SN\u4E2D-\u00E9\u0100");
    wide.manufacturer = u"\u00C4ber";
    auto& devShort = bus->add(shortLangs);
    auto& devNoProduct = bus->add(noProduct);
    auto& devWide = bus->add(wide);
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    auto reply = find(kVidStrings, 0, false);
    expectRecords(reply, {
                             {devShort.node(), kVidStrings, 1, "", "", ""},
                             {devNoProduct.node(), kVidStrings, 2, "Kelmot", "", "NOPROD"},
                             {devWide.node(), kVidStrings, 3,
                              "\xC4"
                              "ber",
                              "Q227", "SN?-\xE9?"},
                         });
    // Without a language the device is asked for nothing but its language list.
    for (auto& t : transfersOfKind(devShort, Transfer::Control))
        EXPECT_EQ(t.value, 0x0300);
    // A string the device does not name is not asked for.
    for (auto& t : transfersOfKind(devNoProduct, Transfer::Control))
        EXPECT_NE(t.value, 0x0302);
    EXPECT_FALSE(transfersOfKind(devNoProduct, Transfer::Control).empty());
}

// The table holds 64 devices: two more matching nodes are left out, and their
// handles are not kept either.
TEST_F(DevicesFind, SixtySixMatchingNodesGive64RecordsAnd64Handles)
{
    constexpr int kNodes = 66;
    for (int i = 0; i < kNodes; i++) {
        auto config = deviceAt(1 + i / 40, 1 + i % 40, kVid, kPid);
        config.manufacturer.clear();
        config.product.clear();
        bus->add(config);
    }
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    auto reply = find(kVid, kPid, true);
    ASSERT_EQ(reply.count, client::kMaxFoundDevices);
    ASSERT_EQ(reply.devices.size(), 64u);
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    pid_t conn = daemon->connectionProcesses().at(0);
    auto order = nodesInListingOrder(kDevRoot);
    ASSERT_EQ(order.size(), static_cast<size_t>(kNodes));
    std::set<std::string> reported;
    for (size_t i = 0; i < reply.devices.size(); i++) {
        EXPECT_EQ(fdTarget(conn, reply.devices[i].fd), order[i]) << "record " << i;
        reported.insert(order[i]);
    }
    auto held = usbNodesHeld(conn);
    EXPECT_EQ(held.size(), 64u);
    for (auto& n : held)
        EXPECT_TRUE(reported.count(n)) << n << " is held but was not reported";
}

// ---- handles and endpoints -----------------------------------------------------

class DevicesHandles : public DevicesFixture
{
protected:
    void SetUp() override
    {
        DevicesFixture::SetUp();
        dev = &bus->add(deviceAt(1, 2, kVid, kPid, u"H-1"));
        ASSERT_NO_FATAL_FAILURE(startAndConnect());
        auto found = find(kVid, kPid, true);
        ASSERT_EQ(found.count, 1);
        handle = found.devices[0].fd;
        conn = daemon->connectionProcesses().at(0);
        dev->clearTransfers();
    }
    usbsim::Device* dev = nullptr;
    int handle = -1;
    pid_t conn = -1;
};

TEST_F(DevicesHandles, OpenAnswersZeroForAnyNumberAndTouchesNothing)
{
    for (int fd : {INT_MIN, -1, 0, 1, 2, handle, handle + 1, 4095, INT_MAX}) {
        auto r = client.openDevice(fd);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, 0) << "handle " << fd;
    }
    EXPECT_TRUE(dev->transfers().empty());
    EXPECT_EQ(fdTarget(conn, handle), dev->node());
}

TEST_F(DevicesHandles, CloseAnswersZeroAndClosesOnlyARealHandle)
{
    const std::string fd0 = fdTarget(conn, 0);
    ASSERT_FALSE(fd0.empty());
    for (int fd : {0, -1, 4095, INT_MIN}) {
        auto r = client.closeDevice(fd);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, 0) << "handle " << fd;
    }
    EXPECT_EQ(fdTarget(conn, 0), fd0) << "descriptor 0 was closed";
    EXPECT_EQ(fdTarget(conn, handle), dev->node());

    EXPECT_EQ(client.closeDevice(handle).valueOr(-1), 0);
    EXPECT_EQ(fdTarget(conn, handle), "");
    // Commands on the closed handle fail, and nothing reaches the device.
    EXPECT_EQ(client.clearHalt(handle, usbsim::kEpIn).valueOr(-1), 9);
    EXPECT_EQ(client.lock(handle, client::toSettingInfo({})).valueOr(-1), 9);
    EXPECT_TRUE(dev->transfers().empty());
    EXPECT_EQ(client.closeDevice(handle).valueOr(-1), 0); // a second close is still 0
}

// Both commands pass the client's endpoint to the device and report 0 only
// when the request succeeded.
TEST_F(DevicesHandles, ClearHaltAndResetEndpointFollowTheRequestOutcome)
{
    enum class Fault { None, FailOnce, Unplug };
    struct Case {
        bool clear; // else reset
        unsigned ep;
        Fault fault;
        int expect;
    };
    const Case cases[] = {
        {true, 0x82, Fault::None, 0},   {true, 0x02, Fault::None, 0},     {false, 0x02, Fault::None, 0},
        {false, 0x80, Fault::None, 0},  {true, 0x85, Fault::None, 9}, // no such endpoint
        {false, 0x03, Fault::None, 9},  {true, 0x82, Fault::FailOnce, 9}, {false, 0x82, Fault::FailOnce, 9},
        {true, 0x82, Fault::Unplug, 9}, {false, 0x02, Fault::Unplug, 9},
    };
    int address = 10;
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.clear ? "clear halt" : "reset endpoint") << " ep 0x" << std::hex
                                        << c.ep << " fault " << static_cast<int>(c.fault));
        auto& d = bus->add(deviceAt(1, address++, kVid, 0x0004));
        auto found = find(kVid, 0x0004, true);
        ASSERT_EQ(found.count, 1);
        int fd = found.devices[0].fd;
        const auto kind = c.clear ? Transfer::ClearHalt : Transfer::ResetEp;
        if (c.fault == Fault::FailOnce)
            d.failNext(kind, EIO);
        if (c.fault == Fault::Unplug)
            d.unplug();
        d.clearTransfers();
        auto r = c.clear ? client.clearHalt(fd, c.ep) : client.resetEndpoint(fd, c.ep);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, c.expect);
        if (c.fault == Fault::None) {
            auto done = transfersOfKind(d, kind);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].ep, c.ep);
            EXPECT_EQ(done[0].node, d.node());
        }
        if (c.fault == Fault::FailOnce) { // the failure was the device's, once
            auto again = c.clear ? client.clearHalt(fd, c.ep) : client.resetEndpoint(fd, c.ep);
            EXPECT_EQ(again.valueOr(-1), 0);
        }
        EXPECT_EQ(client.closeDevice(fd).valueOr(-1), 0);
        std::filesystem::remove(d.node()); // out of the next search
    }
}

// ---- reopening --------------------------------------------------------------

class DevicesReopen : public DevicesFixture
{
protected:
    static constexpr uint16_t kRVid = 0x1209;
    static constexpr uint16_t kRPid = 0x0005;

    void SetUp() override
    {
        DevicesFixture::SetUp();
        // Three of the same kind, one of another product with a serial that
        // one of them also has, and a long serial of the longest a string
        // descriptor holds.
        const char16_t* serials[] = {u"R-ONE", u"R-TWO", u"R-THREE"};
        for (int i = 0; i < 3; i++)
            bus->add(deviceAt(1, 2 + i, kRVid, kRPid, serials[i]));
        bus->add(deviceAt(2, 2, kRVid, kRPid + 1, u"R-TWO"));
        bus->add(deviceAt(2, 3, kRVid, kRPid, u"W\u4E2D1"));
        bus->add(deviceAt(2, 4, kRVid, kRPid, std::u16string(126, u'A')));
        ASSERT_NO_FATAL_FAILURE(startAndConnect());
        conn = connPid();
        auto found = find(kRVid, kRPid, true);
        ASSERT_EQ(found.count, 5);
        for (auto& d : found.devices) {
            serialOf[fdTarget(conn, d.fd)] = d.serial;
            nodeOf[d.serial] = fdTarget(conn, d.fd);
        }
        order = found.devices;
        // Keep the first found, close the rest.
        for (size_t i = 1; i < found.devices.size(); i++)
            client.closeDevice(found.devices[i].fd);
        handle = found.devices[0].fd;
        ASSERT_EQ(usbNodesHeld(conn).size(), 1u);
    }

    usbsim::Device& device(const std::string& node) { return *bus->find(node); }

    pid_t conn = -1;
    int handle = -1;
    std::vector<FoundDevice> order; // as the search finds them
    std::map<std::string, std::string> serialOf, nodeOf;
};

TEST_F(DevicesReopen, MatchOnTheSecondDeviceTakesItClosesTheOldAndStopsLooking)
{
    ASSERT_GE(order.size(), 3u);
    const std::string oldNode = fdTarget(conn, handle);
    for (auto& [node, serial] : serialOf)
        device(node).clearTransfers();

    auto r = client.reopenDevice(handle, kRVid, kRPid, order[1].serial);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->ret, 0);
    EXPECT_EQ(fdTarget(conn, r->fd), nodeOf[order[1].serial]);
    EXPECT_NE(r->fd, handle);
    EXPECT_EQ(fdTarget(conn, handle), "") << "the old handle is still open";
    // The new handle is the only device descriptor left.
    EXPECT_EQ(usbNodesHeld(conn), std::vector<std::string>{nodeOf[order[1].serial]});

    EXPECT_FALSE(transfersOfKind(device(oldNode), Transfer::Control).empty());
    EXPECT_FALSE(transfersOfKind(device(nodeOf[order[1].serial]), Transfer::Control).empty());
    for (size_t i = 2; i < order.size(); i++)
        EXPECT_TRUE(transfersOfKind(device(nodeOf[order[i].serial]), Transfer::Control).empty())
            << order[i].serial << " was examined after the match";

    EXPECT_EQ(client.clearHalt(r->fd, usbsim::kEpIn).valueOr(-1), 0);
    EXPECT_EQ(transfersOfKind(device(nodeOf[order[1].serial]), Transfer::ClearHalt).size(), 1u);
}

// A handle the client has already closed: its number is free again, so the
// search hands it to the device that matches, and the reply's handle is that
// one, open and working.
TEST_F(DevicesReopen, ClosedHandleWhoseNumberComesBackFromTheSearchStaysOpen) {
    const std::string node = fdTarget(conn, handle);
    ASSERT_EQ(client.closeDevice(handle).valueOr(-1), 0);
    ASSERT_EQ(fdTarget(conn, handle), "");

    auto r = client.reopenDevice(handle, kRVid, kRPid, order[0].serial);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->ret, 0);
    ASSERT_EQ(r->fd, handle) << "the search gave the device another number";
    EXPECT_EQ(fdTarget(conn, r->fd), node) << "the new handle was closed";
    EXPECT_EQ(usbNodesHeld(conn), std::vector<std::string>{node});
    EXPECT_EQ(client.clearHalt(r->fd, usbsim::kEpIn).valueOr(-1), 0);
    EXPECT_EQ(transfersOfKind(device(node), Transfer::ClearHalt).size(), 1u);
}

// Without a match the answer is 9, the old handle stays and works, and the
// search leaves no descriptor behind.
TEST_F(DevicesReopen, NoMatchAnswers9AndLeavesTheOldHandleAlone)
{
    const std::string oldNode = fdTarget(conn, handle);
    const size_t fdsBefore = fdLinks(conn).size();
    USBReopenDevReq full{};
    full.devfd = handle;
    full.vid = kRVid;
    full.pid = kRPid;
    std::memset(full.SerialNumber, 'A', sizeof full.SerialNumber); // no terminator in the field

    struct Case {
        const char* what;
        std::optional<std::string> serial; // none: the unterminated field above
        int pid = kRPid;
    };
    const Case cases[] = {
        {"unknown serial", "NOPE"},
        {"prefix of a serial", "R-T"},
        {"serial and one more", "R-TWOX"},
        {"empty serial", ""},
        {"text before conversion", "W\xE4\xB8\xAD"
                                   "1"},
        {"serial of a device of another product", "R-ONE", kRPid + 1},
        {"1024 bytes without terminator", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        USBReopenDevRes res{};
        if (c.serial) {
            auto r = client.reopenDevice(handle, kRVid, c.pid, *c.serial);
            ASSERT_TRUE(r.ok()) << describe(r.error());
            res = *r;
        } else {
            ASSERT_TRUE(client.sendCommand(USB_REOPEN_DEV, full).ok());
            auto r = client.readRecord<USBReopenDevRes>(kWait);
            ASSERT_TRUE(r.ok()) << describe(r.error());
            res = *r;
        }
        EXPECT_EQ(res.ret, 9);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
        EXPECT_EQ(fdTarget(conn, handle), oldNode);
        EXPECT_EQ(client.clearHalt(handle, usbsim::kEpIn).valueOr(-1), 0);
        EXPECT_EQ(fdLinks(conn).size(), fdsBefore);
    }
    EXPECT_EQ(transfersOfKind(device(oldNode), Transfer::ClearHalt).size(), std::size(cases));
}

// A serial is matched as the find reply spells it, with "?" for characters
// beyond Latin-1; reopening over and over keeps exactly one handle.
TEST_F(DevicesReopen, SerialIsMatchedAsReportedAndRepeatedReopensHoldOneHandle)
{
    ASSERT_EQ(nodeOf.count("W?1"), 1u) << "the find reply did not spell the serial with '?'";
    const size_t fdsBefore = fdLinks(conn).size();
    const std::string cycle[] = {"W?1", "R-ONE", std::string(126, 'A'), "R-THREE", "W?1", "R-TWO"};
    int current = handle;
    for (auto& serial : cycle) {
        SCOPED_TRACE(serial.substr(0, 10));
        auto r = client.reopenDevice(current, kRVid, kRPid, serial);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        ASSERT_EQ(r->ret, 0);
        EXPECT_EQ(fdTarget(conn, r->fd), nodeOf[serial]);
        EXPECT_EQ(usbNodesHeld(conn), std::vector<std::string>{nodeOf[serial]});
        EXPECT_EQ(fdLinks(conn).size(), fdsBefore);
        current = r->fd;
    }
    EXPECT_EQ(client.clearHalt(current, usbsim::kEpIn).valueOr(-1), 0);
}

// ---- the device variant marker ------------------------------------------------

// Only the marker's existence counts, whatever it is; it is asked afresh by
// each command of one connection.
class DevicesMarker : public DevicesFixture
{
};

TEST_F(DevicesMarker, MarkerOfAnyKindSwitchesTheReadsOfTheNextCommand)
{
    const std::string marker = std::string(kScanDir) + "/kw_ctrl.cfg";
    auto& dev = bus->add(deviceAt(1, 2, kVid, kPid, u"KW"));
    usbsim::Answer props;
    props.body = {0xA5, 0x5A, 0x01, 0xFE, 0x10, 0x20, 0x30, 0x40,
                  0xDE, 0xAD, 0xBE, 0xEF, 0xC0, 0x0D, 0x77, 0x99};
    dev.scanner().setDefault(0x03, props);
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    auto found = find(kVid, kPid, true);
    ASSERT_EQ(found.count, 1);
    const int fd = found.devices[0].fd;
    const unsigned body = static_cast<unsigned>(props.body.size());

    auto readsOfOneProperties = [&] {
        dev.clearTransfers();
        auto r = client.deviceProperties(fd);
        EXPECT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(r.valueOr({}).result, 0);
        std::vector<unsigned> sizes;
        for (auto& t : transfersOfKind(dev, Transfer::Bulk))
            if (t.ep == usbsim::kEpIn)
                sizes.push_back(t.requested);
        return sizes;
    };
    struct Kind {
        const char* what;
        std::function<bool()> make;
    };
    const Kind kinds[] = {
        {"empty file", [&] { return writeFile(marker, {}); }},
        {"file without permissions",
         [&] {
             return writeFile(marker, {'n', 'o'}, 0);
         }},
        {"directory", [&] { return std::filesystem::create_directory(marker); }},
    };
    for (auto& k : kinds) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(readsOfOneProperties(), (std::vector<unsigned>{200}));
        ASSERT_TRUE(k.make());
        EXPECT_EQ(readsOfOneProperties(), (std::vector<unsigned>{8, body}));
        ASSERT_TRUE(std::filesystem::remove(marker));
    }
    EXPECT_EQ(readsOfOneProperties(), (std::vector<unsigned>{200}));
}

// ---- the server -------------------------------------------------------------

class DevicesServer : public DevicesFixture
{
};

// After the stop signal the first client is still served, but nobody else
// gets in.
TEST_F(DevicesServer, AfterStopNoNewClientConnectsWhileTheFirstIsServed)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    pid_t conn = connPid();
    auto code = daemon->quitAndWaitExitCode(kWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    auto late = Client::connect(kQuiet);
    EXPECT_FALSE(late.ok()) << "a client connected after the stop";
    if (!late.ok()) {
        EXPECT_EQ(late.error().code, client::ErrorCode::ConnectFailed);
    }
    EXPECT_EQ(client.closeDevice(5).valueOr(-1), 0);
    EXPECT_TRUE(processAlive(conn));
}

// A connection process keeps nothing of the listener: only the main process
// can accept.
TEST_F(DevicesServer, ConnectionProcessDoesNotHoldTheListeningSocket)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    pid_t conn = connPid();
    unsigned long inode = listeningInode();
    ASSERT_NE(inode, 0u);
    ASSERT_TRUE(holdsSocketInode(daemon->mainPid(), inode))
        << "the listener was not found in the main process";
    EXPECT_FALSE(holdsSocketInode(conn, inode));
}

// A command without a reply is acknowledged as soon as the daemon has read
// it. Otherwise a client that leaves Nagle's algorithm on, as most do, holds
// its next small write until the delayed acknowledgement comes. The kernel
// delays acknowledgements on a connection that goes back and forth, so a few
// exchanges with replies come first. The delete removes its file only after
// the daemon has read the request, so once the file is gone the client must
// hold nothing unacknowledged.
TEST_F(DevicesServer, CommandWithoutReplyIsAcknowledgedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    int off = 0;
    ASSERT_EQ(setsockopt(client.socket(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
    std::filesystem::create_directories(kScanDir);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(client.closeDevice(0).valueOr(-1), 0);
        std::string name = "/kelmotscandata_1_" + std::to_string(round) + "_0.tmp";
        std::string file = kScanDir + name;
        ASSERT_TRUE(writeFile(file, Bytes{1, 2, 3}));
        ASSERT_TRUE(client.deleteFile(kScanDirAsNamed + name).ok());
        ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(file); }, kWait))
            << "the delete was not done";
        tcp_info info{};
        socklen_t len = sizeof info;
        ASSERT_EQ(getsockopt(client.socket(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        EXPECT_EQ(info.tcpi_unacked, 0u) << "the delete was done but not acknowledged";
        EXPECT_EQ(client.closeDevice(0).valueOr(-1), 0); // and the next command goes out and is answered
    }
}

enum class OldConnection { StillOpen, ClosedByTheDaemon };

class DevicesRestart : public DevicesFixture, public ::testing::WithParamInterface<OldConnection>
{
};

// A daemon started right after the previous one stopped binds the port
// although connections of the old one still use it.
TEST_P(DevicesRestart, NewDaemonBindsRightAfterTheOldOneStopped)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    pid_t conn = connPid();
    if (GetParam() == OldConnection::ClosedByTheDaemon) {
        // The connection process ends first (stop signal while it waits for a
        // code), so its side of the connection lingers in time-wait.
        ASSERT_EQ(kill(conn, SIGQUIT), 0);
        auto rest = client.readUntilClosed(kWait);
        ASSERT_TRUE(rest.ok()) << describe(rest.error());
        EXPECT_TRUE(rest->empty());
        client.close();
        ASSERT_TRUE(waitUntil(
            [] {
                for (auto& e : tcpTable())
                    if (e.state == kTcpTimeWait && e.localPort == client::kDaemonPort)
                        return true;
                return false;
            },
            kWait))
            << "no time-wait connection on the daemon's port";
    }
    auto code = daemon->quitAndWaitExitCode(kWait);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0);

    Daemon second;
    ASSERT_TRUE(second.start()) << second.error();
    auto c2 = second.connect(kWait);
    ASSERT_TRUE(c2.ok()) << describe(c2.error());
    EXPECT_EQ(c2->closeDevice(7).valueOr(-1), 0);
    if (GetParam() == OldConnection::StillOpen) {
        EXPECT_EQ(client.closeDevice(7).valueOr(-1), 0) << "the old client lost its service";
        EXPECT_TRUE(processAlive(conn));
    }
}

INSTANTIATE_TEST_SUITE_P(, DevicesRestart,
                         ::testing::Values(OldConnection::StillOpen, OldConnection::ClosedByTheDaemon),
                         [](const auto& info) {
                             return info.param == OldConnection::StillOpen ? "ClientStillConnected"
                                                                           : "ConnectionInTimeWait";
                         });

// Runs one more daemon while the first listens: it has no port to bind. The
// test is a child subreaper (the fixture made it one), so every process of
// the second daemon ends as our child; their exit statuses are collected
// here, apart from the first daemon's processes.
TEST_F(DevicesServer, SecondDaemonWhileTheFirstListensExitsWithStatus1)
{
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    pid_t conn = connPid();
    std::set<pid_t> first;
    for (auto& p : daemon->processes())
        first.insert(p.pid);

    testprog::Program second(daemonPath(), {});
    ASSERT_TRUE(second.started()) << second.error();
    const pid_t launcher = second.pid();
    // The launcher, the intermediate process and the main process, each
    // collected once it has ended.
    std::map<pid_t, int> ended;
    bool allEnded = waitUntil(
        [&] {
            if (auto st = second.poll())
                ended[launcher] = *st;
            for (pid_t pid : procfs::pids()) {
                if (first.count(pid) || pid == launcher)
                    continue;
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid)
                    ended[pid] = st;
            }
            return ended.size() == 3;
        },
        kWait);
    std::multiset<int> codes;
    for (auto& [pid, st] : ended)
        codes.insert(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (!allEnded) {
        // Something of the second daemon still runs: it must not outlive the test.
        for (auto& p : daemon->processes())
            if (!first.count(p.pid) && p.pid != conn)
                kill(p.pid, SIGKILL);
    }
    ASSERT_TRUE(allEnded) << "the second daemon did not end; statuses so far: " << ended.size();
    ASSERT_TRUE(ended.count(launcher));
    EXPECT_EQ(WEXITSTATUS(ended[launcher]), 0);
    EXPECT_EQ(codes, (std::multiset<int>{0, 0, 1}));

    // The first daemon is untouched.
    EXPECT_TRUE(daemon->mainAlive());
    EXPECT_EQ(client.closeDevice(7).valueOr(-1), 0);
    auto c2 = daemon->connect(kWait);
    ASSERT_TRUE(c2.ok()) << describe(c2.error());
    EXPECT_EQ(c2->closeDevice(7).valueOr(-1), 0);
}

} // namespace
} // namespace zarv::e2e::devices
