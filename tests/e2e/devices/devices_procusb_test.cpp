/*
 * Both usbfs roots present: the search runs under /dev/bus/usb alone, also
 * while that tree holds no device and /proc/bus/usb does.
 */
#include "devices_support.h"

namespace zarv::e2e::devices {
namespace {

class DevicesProcUsb : public DevicesFixture {};

TEST_F(DevicesProcUsb, OnlyTheDevTreeIsSearchedWhenBothExist) {
    ASSERT_TRUE(std::filesystem::is_directory(kDevRoot));
    ASSERT_TRUE(std::filesystem::is_directory(kProcRoot));
    bus->add(deviceAt(1, 2, 0x1209, 1, u"IN-PROC", kProcRoot));
    ASSERT_NO_FATAL_FAILURE(startAndConnect());

    auto none = find(0x1209, 1, true);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(client.expectSilence(kQuiet), client::Silence::Quiet);

    auto& inDev = bus->add(deviceAt(1, 3, 0x1209, 1, u"IN-DEV"));
    auto one = find(0x1209, 1, true);
    ASSERT_EQ(one.count, 1);
    ASSERT_EQ(one.devices.size(), 1u);
    EXPECT_EQ(one.devices[0].serial, "IN-DEV");
    EXPECT_EQ(usbNodesHeld(daemon->connectionProcesses().at(0)), std::vector<std::string>{inDev.node()});
}

} // namespace
} // namespace zarv::e2e::devices
