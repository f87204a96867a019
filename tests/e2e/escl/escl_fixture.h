/*
 * The eSCL server's test bed: the simulated USB scanner, the real daemon and
 * the real zarv-escl in the test's sandbox, a plain HTTP client for asking
 * the server directly, and a way to run Debian's programs (scanimage with
 * sane-airscan, avahi-browse, ...) against it.
 */
#ifndef ZARV_E2E_ESCL_FIXTURE_H
#define ZARV_E2E_ESCL_FIXTURE_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "program.h"
#include "test_pages.h"
#include "usbsim.h"

namespace zarv::e2e::escl {

using namespace std::chrono_literals;
using namespace zarv::testpages;

// What a scan of testpage's document gives, as a PNG of it decodes: RGB or
// grey samples, lineart as grey 0 (black) and 255.
Image expectedScan(const testpage::Scan& s);
// The flatbed's sheet (page 1), or another page, scanned at `dpi` in an area
// of w by h pixels at the bed's top left corner.
Image expectedScan(int depth, unsigned dpi, unsigned w, unsigned h, int page = 1);

constexpr uint16_t kPort = 8090;
constexpr uint16_t kVid = 0x1209, kPid = 0x0001;
constexpr const char* kSerial = "ESCL0001";
constexpr const char* kRoot = "/usb-1209-0001-ESCL0001/eSCL";
constexpr const char* kWorkDir = "/opt/escltest";
constexpr auto kWait = 10s;
constexpr auto kRunWait = 90s;
constexpr uint8_t kCodeFeeder = 0x04, kCodeAbort = 0x0F;

struct HttpReply {
    int status = 0; // 0: no reply
    std::string head, body;
    std::string header(const std::string& name) const;
};

// One request on a new connection (Connection: close), bounded by `wait`.
HttpReply http(const std::string& method, const std::string& path, const std::string& body = {},
               const std::string& extraHeaders = {}, std::chrono::milliseconds wait = 30s);
// A connection to the server, -1 when it cannot be made.
int connectServer();
// Sends raw bytes on a new connection and reads until the server closes.
HttpReply rawExchange(const std::string& bytes, std::chrono::milliseconds wait = 30s);

struct Outcome {
    int status = -1; // exit status; -1: did not end normally
    std::string out, err;
};

class Program {
public:
    // Starts `argv` (a name without a slash is looked for on PATH) with the
    // environment given added, output to files in kWorkDir. It is killed at
    // the latest when it goes.
    Program(std::vector<std::string> argv, std::vector<std::string> env, const std::string& tag);
    pid_t pid() const { return run_.pid(); }
    Outcome finish(std::chrono::milliseconds wait = kRunWait);
    void signal(int sig);

private:
    testprog::Program run_;
};

using testprog::readText;
// A field of pdfinfo's answer for a PDF file ("Pages", "Page size").
std::string pdfinfo(const std::string& path, const std::string& field);

// The ScanSettings a client posts.
struct Settings {
    std::string source = "Platen", mode = "RGB24", format = "image/png";
    int dpi = 100, x = 0, y = 0, width = 600, height = 300; // 1/300 inch
    bool duplex = false;
};
std::string settingsXml(const Settings& s);

class EsclTest : public ::testing::Test {
protected:
    // `serverConfig`: the server's own configuration lines, with which
    // SetUp starts it; none: the test starts it itself.
    explicit EsclTest(std::optional<std::string> serverConfig = std::string()) : serverConfig_(std::move(serverConfig)) {}
    void SetUp() override;
    void TearDown() override;

    // Starts zarv-escl with `config` and waits until it serves the scanner.
    void startServer(const std::string& extraConfig = {});
    void stopServer();
    // Whether the server has been asked for `request` ("GET /path", in part).
    static bool serverSaw(const std::string& request);
    // sane-airscan's configuration with a static entry for the server.
    void writeAirscanConfig(bool discovery = false);
    Outcome scanimage(const std::vector<std::string>& args, const std::string& tag = "scanimage");
    std::unique_ptr<Program> spawnScanimage(const std::vector<std::string>& args, const std::string& tag);
    std::vector<std::string> saneEnv() const;
    std::string airscanDevice(); // the device name scanimage -L gives for the server

    // The scanner scans `stack` as a real one does: the flatbed's sheet, or
    // each sheet of the feeder once, as the lock asks; data records of
    // `payload` bytes. SetUp loads an empty feeder of a duplex scanner.
    void loadStack(const testpage::Stack& stack, size_t payload = 32768);
    // The scanner's next jobs send these pages of w by h pixels, in records
    // of `payload` bytes, whatever was asked (a scripted job wins over the
    // stack until the next loadStack).
    void setPages(const std::vector<Bytes>& pages, int w, int h, size_t payload = 1200);
    // A job of one colour page that stops after `records` data records,
    // until dev->scanner().release().
    void setHeldPage(int w, int h, size_t records);
    std::vector<Bytes> scannerRequests(uint8_t code) const;
    static void expectScanDirEmpty();
    void feederLoaded(bool loaded);
    // The marker of the KW device variant in the scan directory; TearDown removes it.
    static void setKwMarker(bool present);

    std::unique_ptr<usbsim::Bus> bus;
    usbsim::Device* dev = nullptr;
    std::unique_ptr<zarv::e2e::Daemon> daemon;
    std::unique_ptr<Program> server;
    std::string saneDir;

private:
    std::optional<std::string> serverConfig_;
};

} // namespace zarv::e2e::escl

#endif
