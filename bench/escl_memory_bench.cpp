/*
 * Whether zarv-escl's memory stays flat with page size: the peak resident
 * memory of the server process while it serves one A4 page, at growing
 * resolutions, as PNG, JPEG and PDF, in lineart, grey and colour.
 *
 * Each measurement starts a server of its own, so its peak (VmHWM, read
 * once the job is done) is that page's and nothing before it. A plain HTTP
 * client posts the ScanSettings, fetches NextDocument and reads the body to
 * its end without keeping it (only its first bytes, to check the page's
 * size), then asks once more so the job completes. The simulated scanner scans its
 * document at the asked settings: raw lines for a PNG job or in lineart,
 * its own JPEG for grey and colour JPEG and PDF jobs, as the daemon asks.
 *
 * Targets: for PNG and JPEG the peak must not grow with the page (within
 * kFlatMiB over all resolutions); a PDF page holds the compressed page, so
 * its growth is reported against the page's size.
 *
 * Runs inside scripts/sandbox (bench/run BUILD_DIR escl-memory [--dpi=LIST]
 * [--format=LIST] [--mode=LIST]).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "program.h"
#include "usbsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kProgram = "zarv_bench_escl_memory";
constexpr const char* kDir = "/opt/escl-memory-bench";
constexpr uint16_t kPort = 8090;
constexpr int kA4Width = 2480, kA4Height = 3508; // 1/300 inch
constexpr size_t kRecordPayload = 65535 - 23;    // the largest data record
constexpr size_t kKeepHead = 65536;              // body bytes kept to check the page
constexpr double kFlatMiB = 4.0;
constexpr auto kServerWait = 20s;
constexpr auto kExchangeWait = 120s; // one request and its whole answer
constexpr auto kStopWait = 10s;

struct Format {
    const char* mime;
    const char* name;
};
const Format kFormats[] = {{"image/png", "png"}, {"image/jpeg", "jpeg"}, {"application/pdf", "pdf"}};
struct Mode {
    const char* escl;
    const char* name;
    int components;
};
const Mode kModes[] = {{"BlackAndWhite1", "lineart", 1}, {"Grayscale8", "grey", 1}, {"RGB24", "colour", 3}};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    std::exit(1);
}

int pixels(int units, int dpi)
{
    return static_cast<int>((static_cast<long long>(units) * dpi + 150) / 300);
}

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

// An answer as it was read: its head, the body's length, and the body's
// first and last bytes.
struct Answer {
    int status = 0; // 0: none
    std::string head;
    size_t bodyBytes = 0;
    Bytes first, last;

    std::string header(const std::string& name) const
    {
        std::istringstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            if (strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) != 0)
                continue;
            std::string v = line.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(' '));
            while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
                v.pop_back();
            return v;
        }
        return {};
    }
    void take(const char* d, size_t n)
    {
        bodyBytes += n;
        size_t k = std::min(n, kKeepHead - std::min(kKeepHead, first.size()));
        first.insert(first.end(), d, d + k);
        last.insert(last.end(), d, d + n);
        if (last.size() > 64)
            last.erase(last.begin(), last.end() - 64);
    }
};

// The server's answer on a socket, read to its end (Connection: close),
// with a chunked body taken apart as it comes.
class Reader
{
public:
    Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    bool read(Answer& a)
    {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!more())
                return false;
        a.head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        if (a.head.compare(0, 9, "HTTP/1.1 ") != 0)
            return false;
        a.status = std::atoi(a.head.c_str() + 9);
        if (a.header("Transfer-Encoding") == "chunked")
            return chunked(a);
        while (!buf_.empty() || more()) {
            a.take(buf_.data(), buf_.size());
            buf_.clear();
        }
        return true;
    }

private:
    bool chunked(Answer& a)
    {
        for (;;) {
            size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!more())
                    return false;
            size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
            buf_.erase(0, eol + 2);
            if (n == 0)
                return true;
            while (n > 0) {
                if (buf_.empty() && !more())
                    return false;
                size_t k = std::min(n, buf_.size());
                a.take(buf_.data(), k);
                buf_.erase(0, k);
                n -= k;
            }
            while (buf_.size() < 2)
                if (!more())
                    return false;
            buf_.erase(0, 2);
        }
    }

    bool more()
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char block[262144];
        ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n <= 0)
            return false;
        buf_.append(block, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    Clock::time_point deadline_;
    std::string buf_;
};

Answer exchange(const std::string& method, const std::string& path, const std::string& body = {})
{
    Answer a;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return a;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                      "\r\nConnection: close\r\n";
    if (method == "POST")
        req += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Reader reader(fd, Clock::now() + kExchangeWait);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !reader.read(a))
        a.status = 0;
    ::close(fd);
    return a;
}

std::string settingsXml(const Mode& mode, const Format& format, int dpi)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      << "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
      << " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
      << "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
      << "</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>"
      << kA4Width << "</pwg:Width><pwg:Height>" << kA4Height
      << "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource>"
      << "<scan:ColorMode>" << mode.escl << "</scan:ColorMode><scan:DocumentFormatExt>" << format.mime
      << "</scan:DocumentFormatExt><scan:XResolution>" << dpi << "</scan:XResolution><scan:YResolution>"
      << dpi << "</scan:YResolution></scan:ScanSettings>";
    return x.str();
}

uint32_t be32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The image's width, height and components as its header gives them; PDF:
// none, only whether it is framed as one.
struct Shape {
    int width = 0, height = 0, components = 0;
};
Shape pngShape(const Bytes& b)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 26 || std::memcmp(b.data(), sig, 8) != 0 || std::memcmp(&b[12], "IHDR", 4) != 0)
        return {};
    int comps = b[25] == 0 ? 1 : b[25] == 2 ? 3 : 0;
    return Shape{static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20)), comps};
}
Shape jpegShape(const Bytes& b)
{
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return {};
    for (size_t at = 2; at + 9 < b.size();) {
        if (b[at] != 0xFF)
            return {};
        uint8_t marker = b[at + 1];
        size_t len = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
        if (marker >= 0xC0 && marker <= 0xC2)
            return Shape{b[at + 7] << 8 | b[at + 8], b[at + 5] << 8 | b[at + 6], b[at + 9]};
        at += 2 + len;
    }
    return {};
}
bool pdfFramed(const Answer& a)
{
    std::string tail(a.last.begin(), a.last.end());
    return a.first.size() >= 5 && std::memcmp(a.first.data(), "%PDF-", 5) == 0 &&
           tail.find("%%EOF") != std::string::npos;
}

struct Result {
    const Format* format;
    const Mode* mode;
    int dpi = 0, width = 0, height = 0;
    size_t pageBytes = 0;
    long idleKb = 0, peakKb = 0;
};

long vmHwmKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The server's environment: the bench's, without the bridge (the server
// needs no usbfs) and without SANE's settings.
std::vector<std::string> serverEnv()
{
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        std::string v = *p;
        if (v.rfind("SANE_", 0) != 0 && v.rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(v);
    }
    return env;
}

// One page of the given kind through a server started for it.
Result measure(const Format& format, const Mode& mode, int dpi)
{
    Result r{&format, &mode, dpi, pixels(kA4Width, dpi), pixels(kA4Height, dpi), 0, 0, 0};
    std::string conf = std::string(kDir) + "/zarv-escl.conf";
    testprog::ProgramOptions opt;
    opt.env = serverEnv();
    opt.stderrPath = std::string(kDir) + "/server.err";
    opt.endSignal = SIGTERM;
    testprog::Program server(ZARV_ESCL_PATH, {"--config", conf}, opt);
    if (!server.started())
        fail("cannot start zarv-escl: " + server.error());
    if (!zarv::e2e::waitUntil([] { return exchange("GET", "/eSCL/ScannerCapabilities").status == 200; },
                              kServerWait))
        fail("zarv-escl does not serve the scanner: " + server.err());
    r.idleKb = vmHwmKb(server.pid());

    std::string what = std::string(format.name) + " " + mode.name + " " + std::to_string(dpi) + " dpi";
    Answer job = exchange("POST", "/eSCL/ScanJobs", settingsXml(mode, format, dpi));
    std::string location = job.header("Location");
    size_t path = location.find("/eSCL/");
    if (job.status != 201 || path == std::string::npos)
        fail(what + ": the job was not made (status " + std::to_string(job.status) + ")");
    Answer page = exchange("GET", location.substr(path) + "/NextDocument");
    if (page.status != 200)
        fail(what + ": NextDocument answered " + std::to_string(page.status));
    if (exchange("GET", location.substr(path) + "/NextDocument").status != 404)
        fail(what + ": the job has more than one page");
    r.pageBytes = page.bodyBytes;

    Shape want{r.width, r.height, mode.components};
    Shape got = format.name == std::string("png")    ? pngShape(page.first)
                : format.name == std::string("jpeg") ? jpegShape(page.first)
                                                     : want;
    if (got.width != want.width || got.height != want.height || got.components != want.components ||
        (format.name == std::string("pdf") && !pdfFramed(page)))
        fail(what + ": the page is not the one asked for");

    // Not wait4's ru_maxrss: posix_spawn execs in a child that shares this
    // program's memory, and the kernel carries that memory's peak over the
    // exec into the child's maximum. VmHWM is the server's own image's.
    r.peakKb = vmHwmKb(server.pid());
    server.end();
    if (testprog::exitCode(server.wait(kStopWait)) != 0)
        fail(what + ": zarv-escl did not stop cleanly: " + server.err());
    if (!zarv::e2e::waitUntil([] { return zarv::e2e::Daemon::scanDirEntries().empty(); }, kStopWait))
        fail(what + ": spool files left behind");
    return r;
}

std::vector<std::string> listOf(const char* arg)
{
    std::vector<std::string> out;
    std::istringstream in(arg);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(item);
    return out;
}

bool chosen(const std::vector<std::string>& list, const std::string& name)
{
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

void printTable(const std::vector<Result>& results)
{
    std::printf("%-6s %-7s %5s %13s %14s %9s %9s %10s\n", "format", "mode", "dpi", "pixels", "page bytes",
                "idle MiB", "peak MiB", "page adds");
    for (const Result& r : results) {
        std::string px = std::to_string(r.width) + " x " + std::to_string(r.height);
        std::printf("%-6s %-7s %5d %13s %14zu %9.1f %9.1f %10.1f\n", r.format->name, r.mode->name, r.dpi,
                    px.c_str(), r.pageBytes, r.idleKb / 1024.0, r.peakKb / 1024.0,
                    (r.peakKb - r.idleKb) / 1024.0);
    }
}

// Per format and mode: how far the peak moved over the sizes, against the
// target; for PDF, how the growth compares with the pages' growth.
void printVerdicts(const std::vector<Result>& results)
{
    std::vector<std::pair<std::string, std::vector<const Result*>>> groups; // in the table's order
    for (const Result& r : results) {
        std::string name = std::string(r.format->name) + " " + r.mode->name;
        if (groups.empty() || groups.back().first != name)
            groups.emplace_back(name, std::vector<const Result*>{});
        groups.back().second.push_back(&r);
    }
    for (const auto& [name, rs] : groups) {
        auto [lo, hi] =
            std::minmax_element(rs.begin(), rs.end(), [](auto* a, auto* b) { return a->peakKb < b->peakKb; });
        double spread = ((*hi)->peakKb - (*lo)->peakKb) / 1024.0;
        auto [smallest, largest] = std::minmax_element(
            rs.begin(), rs.end(), [](auto* a, auto* b) { return a->pageBytes < b->pageBytes; });
        const Result* small = *smallest;
        const Result* big = *largest;
        if (std::string(small->format->name) == "pdf") {
            double pageGrowth =
                mib(static_cast<double>(big->pageBytes) - static_cast<double>(small->pageBytes));
            double peakGrowth = (big->peakKb - small->peakKb) / 1024.0;
            std::printf("%-12s peak %.1f to %.1f MiB; from %d to %d dpi the page grew %.1f MiB and the peak "
                        "%.1f MiB (%.2f x the page)\n",
                        name.c_str(), (*lo)->peakKb / 1024.0, (*hi)->peakKb / 1024.0, small->dpi, big->dpi,
                        pageGrowth, peakGrowth, pageGrowth > 0 ? peakGrowth / pageGrowth : 0.0);
        } else {
            std::printf(
                "%-12s peak %.1f to %.1f MiB, spread %.1f MiB over %zu sizes (target within %.0f MiB): "
                "%s\n",
                name.c_str(), (*lo)->peakKb / 1024.0, (*hi)->peakKb / 1024.0, spread, rs.size(), kFlatMiB,
                spread <= kFlatMiB ? "met" : "NOT met");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> dpis = {"150", "300", "600", "1200"}, formats, modes;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dpi=", 6) == 0) {
            dpis = listOf(argv[i] + 6);
        } else if (std::strncmp(argv[i], "--format=", 9) == 0) {
            formats = listOf(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--mode=", 7) == 0) {
            modes = listOf(argv[i] + 7);
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--dpi=150,300,...] [--format=png,jpeg,pdf] [--mode=lineart,grey,colour]\n",
                kProgram);
            return 2;
        }
    }
    zarv::bench::requireSandbox(kProgram, "bench/run BUILD_DIR escl-memory");
    auto bus = zarv::bench::startScannerBus(kProgram, 0x1209, 0x0001, u"MEMBENCH");
    usbsim::Document doc;
    doc.stack = testpage::Stack{0, false};
    doc.recordPayload = kRecordPayload;
    bus.scanner->scanner().loadDocument(doc);
    zarv::e2e::DaemonOptions dopt;
    dopt.failOnSanitizerReport = false;
    zarv::e2e::Daemon daemon(dopt);
    if (!daemon.start())
        fail("daemon: " + daemon.error());
    fs::create_directories(kDir);
    std::ofstream(std::string(kDir) + "/zarv-escl.conf") << "usb 0x1209 0x0001\nport " << kPort << "\n";

    std::vector<Result> results;
    auto t0 = Clock::now();
    for (const Format& f : kFormats)
        for (const Mode& m : kModes)
            if (chosen(formats, f.name) && chosen(modes, m.name))
                for (const std::string& dpi : dpis)
                    results.push_back(measure(f, m, std::atoi(dpi.c_str())));
    if (results.empty())
        fail("nothing chosen to measure");
    printTable(results);
    printVerdicts(results);
    std::printf("%zu servers, %.0f s\n", results.size(),
                std::chrono::duration<double>(Clock::now() - t0).count());
    return zarv::bench::stopDaemonClean(kProgram, daemon) ? 0 : 1;
}
