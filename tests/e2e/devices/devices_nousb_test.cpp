/*
 * A machine without any usbfs tree (no /dev/bus/usb, no /proc/bus/usb): a
 * search cannot run, and the reply says so with the count -1 alone.
 */
#include "devices_support.h"

namespace zarv::e2e::devices {
namespace {

using client::Silence;

class DevicesNoUsb : public DevicesFixture {};

TEST_F(DevicesNoUsb, SearchWithoutAnyRootAnswersCountMinusOneAndNothingElse) {
    ASSERT_FALSE(std::filesystem::exists(kDevRoot));
    ASSERT_FALSE(std::filesystem::exists(kProcRoot));
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    for (bool compare : {false, true}) {
        auto count = [&] {
            USBFindDevReq req{};
            req.vid = 0x1209;
            req.pid = 1;
            req.compareWithPID = compare;
            EXPECT_TRUE(client.sendCommand(USB_FIND_DEV, req).ok());
            return client.readResult(kWait);
        }();
        ASSERT_TRUE(count.ok()) << client::describe(count.error());
        EXPECT_EQ(*count, -1);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    }
    EXPECT_EQ(client.closeDevice(3).valueOr(-1), 0); // the connection goes on
}

} // namespace
} // namespace zarv::e2e::devices
