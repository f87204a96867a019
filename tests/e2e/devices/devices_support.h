/*
 * Helpers shared by the device e2e binaries: what a daemon process holds
 * open and the loopback TCP table (both from procfs.h), the order in which a
 * directory lists a usbfs tree, and a fixture that runs the daemon next to a
 * simulated bus with one client connection.
 *
 * A device handle is checked by what the connection process's descriptor of
 * that number points at, never by the number alone: numbers are reused.
 */
#ifndef ZARV_E2E_DEVICES_SUPPORT_H
#define ZARV_E2E_DEVICES_SUPPORT_H

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "procfs.h"
#include "scan_bed.h"
#include "usbsim.h"

namespace zarv::e2e::devices {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = std::chrono::milliseconds(5000);
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr const char* kDevRoot = "/dev/bus/usb";
constexpr const char* kProcRoot = "/proc/bus/usb";

// A process that exists and has not ended (a zombie has ended).
inline bool processAlive(pid_t pid)
{
    return procfs::alive(pid);
}

// Descriptor number -> link target, for every descriptor `pid` holds.
inline std::map<int, std::string> fdLinks(pid_t pid)
{
    return procfs::descriptors(pid);
}

// Where descriptor `fd` of `pid` points, or "" when it is not open.
inline std::string fdTarget(pid_t pid, int fd)
{
    return procfs::descriptorTarget(pid, fd);
}

inline bool isUsbNode(const std::string& path)
{
    return path.rfind(std::string(kDevRoot) + "/", 0) == 0 ||
           path.rfind(std::string(kProcRoot) + "/", 0) == 0;
}

// Device nodes (under either usbfs root) that `pid` holds open.
inline std::vector<std::string> usbNodesHeld(pid_t pid)
{
    std::vector<std::string> out;
    for (auto& [fd, target] : fdLinks(pid))
        if (isUsbNode(target))
            out.push_back(target);
    return out;
}

using procfs::kTcpEstablished;
using procfs::kTcpListen;
using procfs::kTcpTimeWait;
using procfs::tcpTable;
using TcpEntry = procfs::TcpEntry;

// Inode of the socket listening on the daemon's port, or 0.
inline unsigned long listeningInode()
{
    return procfs::listeningInode(client::kDaemonPort, true);
}

inline bool holdsSocketInode(pid_t pid, unsigned long inode)
{
    return procfs::holdsSocket(pid, inode);
}

inline uint16_t localPortOf(int sock)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Waits until everything the client sent has reached the daemon's socket and
// the daemon has taken it out of its receive queue: after that, bytes sent
// next are read by the daemon's next receive call, never merged into an
// earlier one.
inline bool waitDaemonDrained(const client::Client& c, std::chrono::milliseconds timeout = kWait)
{
    uint16_t port = localPortOf(c.socket());
    return waitUntil(
        [&] {
            int unacked = -1;
            if (ioctl(c.socket(), SIOCOUTQ, &unacked) != 0 || unacked != 0)
                return false;
            for (auto& e : tcpTable())
                if (e.state == kTcpEstablished && e.localPort == client::kDaemonPort && e.remotePort == port)
                    return e.rxQueue == 0;
            return false;
        },
        timeout);
}

inline bool numbered(const char* name)
{
    return name[0] != '\0' && std::strchr("1234567890", name[0]) != nullptr;
}

// Device node paths under `root` in the order the directories list them, bus
// by bus: the order a search walks the tree.
inline std::vector<std::string> nodesInListingOrder(const std::string& root)
{
    std::vector<std::string> out;
    DIR* r = opendir(root.c_str());
    if (!r)
        return out;
    while (dirent* b = readdir(r)) {
        if (!numbered(b->d_name))
            continue;
        std::string bus = root + "/" + b->d_name;
        DIR* d = opendir(bus.c_str());
        if (!d)
            continue;
        while (dirent* n = readdir(d))
            if (numbered(n->d_name))
                out.push_back(bus + "/" + n->d_name);
        closedir(d);
    }
    closedir(r);
    return out;
}

inline bool writeFile(const std::string& path, const Bytes& bytes, mode_t mode = 0644)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

inline Bytes wireWords(std::initializer_list<uint32_t> words)
{
    Bytes b(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) {
        std::memcpy(b.data() + i, &w, 4);
        i += 4;
    }
    return b;
}

inline std::vector<usbsim::Transfer> transfersOfKind(const usbsim::Device& d, usbsim::Transfer::Kind k)
{
    std::vector<usbsim::Transfer> out;
    for (auto& t : d.transfers())
        if (t.kind == k)
            out.push_back(t);
    return out;
}

// A device description with its own place on the bus and its own strings.
inline usbsim::DeviceConfig deviceAt(int bus, int address, uint16_t vid, uint16_t pid,
                                     std::u16string serial = {}, std::string root = kDevRoot)
{
    usbsim::DeviceConfig s;
    s.root = std::move(root);
    s.bus = bus;
    s.address = address;
    s.vid = vid;
    s.pid = pid;
    s.manufacturer = u"Kelmot";
    s.product = u"Q227";
    s.serial = std::move(serial);
    return s;
}

// The daemon next to a simulated bus, with one client. Devices may be added
// before or after start(): a search looks at the tree when it runs.
class DevicesFixture : public ScanBed
{
protected:
    void SetUp() override { simBus(); }

    void startAndConnect()
    {
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(connectClient());
    }

    // The connection process of `client`; it exists once a reply has come.
    pid_t connPid()
    {
        auto r = client.openDevice(1); // answers 0 and touches nothing
        EXPECT_TRUE(r.ok());
        auto conns = daemon->connectionProcesses();
        EXPECT_EQ(conns.size(), 1u);
        return conns.empty() ? -1 : conns[0];
    }

    client::FindReply find(int vid, int pid, bool compareWithPid)
    {
        auto r = client.findDevices(vid, pid, compareWithPid);
        EXPECT_TRUE(r.ok()) << client::describe(r.error());
        return r.ok() ? std::move(r).value() : client::FindReply{-2, {}, {}};
    }

    // Sends raw bytes as one send and fails the test when that fails.
    void sendRaw(const Bytes& b)
    {
        auto s = client.sendRaw(std::span(b.data(), b.size()));
        ASSERT_TRUE(s.ok()) << client::describe(s.error());
    }

    int result()
    {
        auto r = client.readResult(kWait);
        EXPECT_TRUE(r.ok()) << client::describe(r.error());
        return r.valueOr(-1000);
    }
};

} // namespace zarv::e2e::devices

#endif
