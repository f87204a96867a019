/*
 * No /dev/bus/usb, only /proc/bus/usb: the search runs there, and the
 * handles it gives are as usable as any.
 */
#include "devices_support.h"

namespace zarv::e2e::devices {
namespace {

class DevicesProcOnly : public DevicesFixture {};

TEST_F(DevicesProcOnly, TheProcTreeIsSearchedWhenTheDevTreeIsMissing) {
    ASSERT_FALSE(std::filesystem::exists(kDevRoot));
    ASSERT_TRUE(std::filesystem::is_directory(kProcRoot));
    // Both name their root because deviceAt defaults to /dev/bus/usb, the tree that has to be
    // missing here.
    auto& a = bus->add(deviceAt(1, 2, 0x1209, 1, u"P-1", kProcRoot));
    auto& b = bus->add(deviceAt(2, 5, 0x1209, 2, u"P-2", kProcRoot));
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    // With the product comparison off the 0 is not looked at, so products 1 and 2 both match on
    // the vendor.
    auto reply = find(0x1209, 0, false);
    ASSERT_EQ(reply.count, 2);
    ASSERT_EQ(reply.devices.size(), 2u);
    pid_t conn = daemon->connectionProcesses().at(0);
    std::map<std::string, usbsim::Device*> byNode = {{a.node(), &a}, {b.node(), &b}};
    // Directory listing order need not be the order of adding, so record i is held against the
    // i-th listed node and its device looked up by path.
    auto order = nodesInListingOrder(kProcRoot);
    ASSERT_EQ(order.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const auto& d = reply.devices[i];
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(fdTarget(conn, d.fd), order[i]);
        usbsim::Device& dev = *byNode.at(order[i]);
        EXPECT_EQ(d.pid, dev.config().pid);
        EXPECT_EQ(d.manufacturer, "Kelmot");
        EXPECT_EQ(d.serial, dev.config().pid == 1 ? "P-1" : "P-2");
        dev.clearTransfers();
        // The reply alone would not show which device was reached; the entry in this device's own
        // log does.
        EXPECT_EQ(client.clearHalt(d.fd, usbsim::kEpIn).valueOr(-1), 0);
        EXPECT_EQ(transfersOfKind(dev, usbsim::Transfer::ClearHalt).size(), 1u);
    }
}

} // namespace
} // namespace zarv::e2e::devices
