/*
 * Discovery: an avahi-daemon with a dbus-daemon of its own, both started in
 * the test's sandbox on its loopback (made multicast), with private /run/dbus
 * and /run/avahi-daemon. avahi-browse and sane-airscan's own discovery must
 * find the server's _uscan._tcp service; the service follows the scanner.
 */
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "escl_fixture.h"

namespace zarv::e2e::escl {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServiceName = "Zarv Q227 Scanner ESCL0001";

class Discovery : public EsclTest {
protected:
    Discovery() : EsclTest(std::nullopt) {} // the server starts after Avahi, or without it

    void SetUp() override
    {
        EsclTest::SetUp();
        if (HasFatalFailure())
            return;
        // The sandbox's own bus and Avahi directories, over the host's.
        for (const char* dir : {"/run/dbus", "/run/avahi-daemon"}) {
            fs::create_directories(dir);
            ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, nullptr), 0) << dir << ": " << std::strerror(errno);
        }
    }

    void startAvahi()
    {
        ASSERT_EQ(Program({"ip", "link", "set", "lo", "multicast", "on"}, {}, "ip").finish().status, 0);
        std::string busConf = std::string(kWorkDir) + "/bus.conf";
        std::ofstream(busConf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>system</type>"
                                  "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
                                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        bus_ = std::make_unique<Program>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + busConf, "--nofork", "--nopidfile"},
            std::vector<std::string>{}, "dbus");
        ASSERT_TRUE(zarv::e2e::waitUntil([] { return fs::exists("/run/dbus/system_bus_socket"); }, kWait));
        std::string avahiConf = std::string(kWorkDir) + "/avahi.conf";
        std::ofstream(avahiConf) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        avahi_ = std::make_unique<Program>(
            std::vector<std::string>{"avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits", "-f", avahiConf},
            std::vector<std::string>{}, "avahi");
        ASSERT_TRUE(zarv::e2e::waitUntil(
            [] { return readText(std::string(kWorkDir) + "/avahi.err").find("Server startup complete") != std::string::npos; },
            kWait))
            << readText(std::string(kWorkDir) + "/avahi.err");
    }

    // avahi-browse's resolved lines for the service type.
    static std::string browse()
    {
        return Program({"avahi-browse", "-rtp", "_uscan._tcp"}, {}, "browse").finish(20s).out;
    }

    static bool published(const std::string& name)
    {
        std::string out = browse();
        std::string escaped;
        for (char c : name) { // avahi-browse writes other characters as \DDD
            char b[8];
            std::snprintf(b, sizeof b, "\\%03d", c);
            escaped += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(b);
        }
        return out.find("=;lo;IPv4;" + escaped + ";_uscan._tcp") != std::string::npos;
    }

    void TearDown() override
    {
        stopServer();
        avahi_.reset();
        bus_.reset();
        EsclTest::TearDown();
    }

    std::unique_ptr<Program> bus_, avahi_;
};

TEST_F(Discovery, PublishedWithItsTxtRecordAndFoundBySaneAirscan)
{
    startAvahi();
    startServer();
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return published(kServiceName); }, kWait)) << browse();
    std::string out = browse();
    std::string uuid;
    {
        HttpReply caps = http("GET", std::string(kRoot) + "/ScannerCapabilities");
        size_t b = caps.body.find("<scan:UUID>") + 11;
        uuid = caps.body.substr(b, caps.body.find('<', b) - b);
    }
    for (std::string kv : {"\"txtvers=1\"", "\"vers=2.63\"", "\"rs=usb-1209-0001-ESCL0001/eSCL\"",
                           "\"ty=Kelmot Q227 Scanner\"", "\"cs=binary,grayscale,color\"", "\"is=platen,adf\"",
                           "\"pdl=application/pdf,image/jpeg,image/png\"", "\"duplex=T\"", "\"representation=/icon.png\""})
        EXPECT_NE(out.find(kv), std::string::npos) << kv << " in\n" << out;
    EXPECT_NE(out.find("\"UUID=" + uuid + "\""), std::string::npos) << out;
    EXPECT_NE(out.find(";127.0.0.1;" + std::to_string(kPort) + ";"), std::string::npos) << out;

    // sane-airscan finds it with no device configured, and scans from it.
    writeAirscanConfig(true);
    std::string device;
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            device = airscanDevice();
            return !device.empty();
        },
        30s));
    std::string file = std::string(kWorkDir) + "/found.png";
    // Every scanimage process runs sane-airscan's discovery anew, and an open
    // made before that process has heard the announcement fails as an I/O
    // error; on a loaded machine that can take longer than sane-airscan
    // waits. So an open that fails that way is tried again, a few times.
    Outcome r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = scanimage({"-d", device, "--resolution", "100", "-x", "50.8", "-y", "25.4", "--format=png", "-o", file},
                      "found");
        if (r.status == 0 || r.err.find("open of device") == std::string::npos)
            break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPng(file), expectedScan(24, 100, 200, 100), "the page from the discovered scanner");
}

TEST_F(Discovery, RenamedOnAConflictAndWithdrawnWhenTheScannerGoes)
{
    startAvahi();
    // Another service holds the name first.
    Program other({"avahi-publish", "-s", kServiceName, "_uscan._tcp", "9999", "txtvers=1"}, {}, "other");
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return published(kServiceName); }, kWait));
    startServer();
    const std::string renamed = std::string(kServiceName) + " #2";
    EXPECT_TRUE(zarv::e2e::waitUntil([&] { return published(renamed); }, kWait)) << browse();

    // The scanner list is asked for every five seconds; a scanner already
    // known is not sent a command for it (it could never go to sleep).
    constexpr uint8_t kCodeProperties = 0x03;
    size_t asked = scannerRequests(kCodeProperties).size();
    EXPECT_GE(asked, 1u) << "never asked whether it scans both sides";
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(scannerRequests(kCodeProperties).size(), asked) << "asked again at a refresh";

    dev->unplug(true);
    EXPECT_TRUE(zarv::e2e::waitUntil([&] { return !published(renamed); }, 30s)) << browse();
    EXPECT_TRUE(published(kServiceName)) << "the other service stays";
    EXPECT_EQ(http("GET", std::string(kRoot) + "/ScannerStatus").status, 404);
}

TEST_F(Discovery, WithoutAvahiTheServerWorksAndSaysSoOnce)
{
    startServer();
    EXPECT_EQ(http("GET", std::string(kRoot) + "/ScannerStatus").status, 200);
    std::this_thread::sleep_for(100ms);
    std::string err = readText(std::string(kWorkDir) + "/server.err");
    size_t first = err.find("no Avahi daemon");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("no Avahi daemon", first + 1), std::string::npos) << err;
}

} // namespace
} // namespace zarv::e2e::escl
