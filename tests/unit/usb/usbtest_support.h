// Shared fixture of the USB unit tests: a simulated bus in this process, the
// ioctl bridge linked in and pointed at it, and small helpers to open device
// nodes, switch the KW marker and read the transfer log.
#ifndef ZARV_TESTS_USBTEST_SUPPORT_H
#define ZARV_TESTS_USBTEST_SUPPORT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "usbsim.h"
#include "zarvpaths.h"
#include "zarvusb.h"

namespace usbtest {

// A descriptor closed when the test is done with it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ > 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline int openNode(const usbsim::Device& d)
{
    return open(d.node().c_str(), O_RDWR | O_CLOEXEC);
}

inline std::string markerPath()
{
    return std::string(ZARV_SCAN_DIR) + "/kw_ctrl.cfg";
}

// Creates or removes the KW marker in the sandbox's private /opt.
inline void setMarker(bool present)
{
    if (present) {
        ASSERT_EQ(system(("mkdir -p '" + std::string(ZARV_SCAN_DIR) + "'").c_str()), 0);
        int fd = open(markerPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    } else {
        unlink(markerPath().c_str());
    }
}

inline std::vector<usbsim::Transfer> bulkTransfers(const usbsim::Device& d, unsigned ep)
{
    std::vector<usbsim::Transfer> out;
    for (const auto& t : d.transfers())
        if (t.kind == usbsim::Transfer::Bulk && t.ep == ep)
            out.push_back(t);
    return out;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The simulated bus, its socket handed to the linked-in bridge.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = std::make_unique<usbsim::Bus>();
        setenv(usbsim::kSocketEnv, bus_->socketPath().c_str(), 1);
        bIsKW = false;
    }
    void TearDown() override { bus_.reset(); }

    usbsim::Device& add(usbsim::DeviceConfig device) { return bus_->add(std::move(device)); }

    std::unique_ptr<usbsim::Bus> bus_;
};

} // namespace usbtest

#endif
