// Which usbfs root a device search takes. Built once per sandbox layout
// (ZARV_ROOTS_*), since the roots are fixed paths the sandbox provides.
#include "usbtest_support.h"

#include <sys/stat.h>

namespace {

// Marked maybe_unused because the layout without any root adds no device. The tests give each root
// its own product ID, so the ID shows where a match came from.
[[maybe_unused]] usbsim::DeviceConfig at(const char* root, uint16_t pid)
{
    usbsim::DeviceConfig s;
    s.root = root;
    s.vid = 0x1209;
    s.pid = pid;
    s.product = u"Q227";
    s.scanner = false;
    return s;
}

struct Found {
    int count = 0;
    std::vector<ZARV_USB_DEV> devices;
};

// Product comparison is off, so the 0 passed for it is ignored and any 0x1209 device matches. The
// handles stay open and the caller must close them.
Found searchAll()
{
    Found f;
    std::vector<ZARV_USB_DEV> table(ZARV_USB_MAX_DEVICES);
    ZARV_USB_DEV* p = table.data();
    f.count = zarv_find_device(0x1209, 0, &p, false);
    for (int i = 0; i < f.count; ++i)
        f.devices.push_back(table[i]);
    return f;
}

#if defined(ZARV_ROOTS_DEV_AND_PROC)
class UsbLayerRoots : public usbtest::SimTest {};

TEST_F(UsbLayerRoots, OnlyTheFirstRootIsSearchedWhenBothExist)
{
    usbsim::Device& dev = add(at("/dev/bus/usb", 1));
    add(at("/proc/bus/usb", 2));
    Found f = searchAll();
    ASSERT_EQ(f.count, 1);
    // Product 1 exists only under /dev/bus/usb, and the count of 1 shows that the /proc device was
    // not added.
    EXPECT_EQ(f.devices[0].dev_des.idProduct, 1);
    struct stat a, b;
    ASSERT_EQ(fstat(f.devices[0].fd, &a), 0);
    ASSERT_EQ(stat(dev.node().c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(f.devices[0].fd);
}
#elif defined(ZARV_ROOTS_PROC_ONLY)
class UsbLayerRoots : public usbtest::SimTest {};

TEST_F(UsbLayerRoots, ProcRootIsSearchedWhenDevRootIsMissing)
{
    struct stat st;
    // Checks the sandbox layout first, since with a /dev root present the /proc root would not be
    // searched.
    ASSERT_NE(stat("/dev/bus/usb", &st), 0);
    add(at("/proc/bus/usb", 7));
    Found f = searchAll();
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.devices[0].dev_des.idProduct, 7);
    // The handle is a working device handle.
    USBFindDevRes res = converToDevRes(f.devices[0].fd, f.devices[0].dev_des);
    EXPECT_STREQ(res.Product, "Q227");
    close(f.devices[0].fd);
}
#else
TEST(UsbLayerRoots, NoRootAtAllGivesMinusOne)
{
    struct stat st;
    ASSERT_NE(stat("/dev/bus/usb", &st), 0);
    ASSERT_NE(stat("/proc/bus/usb", &st), 0);
    // -1 tells a missing root from a search without matches, which gives 0.
    EXPECT_EQ(searchAll().count, -1);
}
#endif

} // namespace
