/*
 * zarvscan scan: lock the scanner with the settings, run the job, copy each
 * finished page to its page file, remove the spool files, unlock.
 *
 * The scan area is counted in pixels at the resolution; without --area it
 * is a whole A4 sheet at that resolution (within a network scanner's bed,
 * which its capabilities give). A network scanner is asked for its
 * capabilities before the start, so an address where no scanner answers is
 * told apart from a scanner that refuses the job.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common.h"
#include "job.h"
#include "pagenames.h"
#include "runjob.h"
#include "signals.h"

namespace zarvscan {

namespace {

struct ScanOptions {
    std::string usb, serial, net;
    std::string output = ".";
    std::string mode = "color";
    unsigned resolution = 300;
    std::string area;
    bool feeder = false, flatbed = false, single = false;
    std::string compression = "jpeg";
    unsigned brightness = 50, contrast = 50; // 0 to 100, 50 neutral, as in SANE
    unsigned backgroundRemoval = 0;
};

constexpr unsigned kMaxLevel = 100; // brightness and contrast
// A USB scanner's feeder scans at most 600 dpi: the daemon asks it for 600
// when a feeder scan asks for 1200, and the pages are 600 dpi pages.
constexpr unsigned kUsbFeederAsked = 1200, kUsbFeederScans = 600;
constexpr long long kUmPerInch = 25400;
constexpr long long kA4WidthUm = 210000, kA4HeightUm = 297000;

struct Area {
    unsigned width = 0, height = 0, x = 0, y = 0;
};

// Pixels that `um` micrometres span at `dpi`, rounded to the nearest.
unsigned pixelsFor(long long um, unsigned dpi) {
    return static_cast<unsigned>((um * dpi + kUmPerInch / 2) / kUmPerInch);
}

// A whole A4 sheet at `dpi`.
Area a4At(unsigned dpi) { return {pixelsFor(kA4WidthUm, dpi), pixelsFor(kA4HeightUm, dpi), 0, 0}; }

// `a` cut to the bed at `dpi`: maxWidth x maxHeight pixels at basicres dpi (as it is when they give none).
Area withinBed(Area a, const ScannerCapabilities& c, unsigned dpi) {
    if (c.basicres == 0 || c.maxWidth == 0 || c.maxHeight == 0) return a;
    a.width = std::min<unsigned>(a.width, static_cast<unsigned>(1ULL * c.maxWidth * dpi / c.basicres));
    a.height = std::min<unsigned>(a.height, static_cast<unsigned>(1ULL * c.maxHeight * dpi / c.basicres));
    return a;
}

std::optional<Area> parseArea(const std::string& text) {
    Area a;
    char tail = 0;
    int n = std::sscanf(text.c_str(), "%ux%u+%u+%u%c", &a.width, &a.height, &a.x, &a.y, &tail);
    if (n == 4) return a;
    a.x = a.y = 0;
    n = std::sscanf(text.c_str(), "%ux%u%c", &a.width, &a.height, &tail);
    if (n == 2) return a;
    return std::nullopt;
}

const CLI::Validator kAreaCheck(
    [](std::string& s) { return parseArea(s) ? std::string() : "'" + s + "' is not WxH or WxH+X+Y"; }, "WxH[+X+Y]");

SettingInfo settingsFrom(const ScanOptions& so, const Area& a) {
    zarv::client::ScanSettings st;
    st.bitDepth = so.mode == "bw" ? 1 : so.mode == "gray" ? 8 : 24;
    st.compression = so.compression == "none" ? COMPRESSION_NONE
                     : so.compression == "wicked" ? COMPRESSION_WICKED
                                                  : COMPRESSION_JPEG;
    st.width = a.width;
    st.height = a.height;
    st.xStart = a.x;
    st.yStart = a.y;
    st.xResolution = st.yResolution = static_cast<unsigned short>(so.resolution);
    st.feeder = so.feeder;
    st.multiPage = !so.single;
    st.backgroundRemoval = so.backgroundRemoval > 0 ? 1 : 0;
    st.backgroundRemovalParam = static_cast<unsigned char>(so.backgroundRemoval);
    st.brightness = static_cast<unsigned char>(so.brightness);
    st.contrast = static_cast<unsigned char>(so.contrast);
    return zarv::client::toSettingInfo(st);
}

// The resolution the pages come at.
unsigned scannedResolution(const ScanOptions& so) {
    if (so.usb.empty() || !so.feeder || so.resolution != kUsbFeederAsked) return so.resolution;
    std::cerr << "zarvscan: the feeder scans at " << kUsbFeederScans << " dpi at most: the pages come at "
              << kUsbFeederScans << " dpi\n";
    return kUsbFeederScans;
}

ScanPlan planFor(const ScanOptions& so, const Area& a, unsigned resolution) {
    ScanPlan plan;
    plan.shape.width = a.width;
    plan.shape.height = a.height;
    plan.shape.depth = so.mode == "bw" ? 1 : so.mode == "gray" ? 8 : 24;
    plan.shape.xRes = plan.shape.yRes = resolution;
    plan.feeder = so.feeder;
    plan.compressed = so.compression != "none" && so.mode != "bw"; // lineart is never compressed
    return plan;
}

// The network scanner's capabilities, which also show that it is there;
// an exit status when it does not answer.
std::optional<int> probeNetwork(Session& s, const std::string& address, ScannerCapabilities& caps) {
    auto r = s.client().networkCapabilities(zarv::client::scannerSocket(address));
    if (!r) return transportFailure("capabilities of " + address, r.error());
    if (int rc = networkAnswers(address, {{"capabilities", r->result}})) return rc;
    caps = r->devPro;
    return std::nullopt;
}

int cmdScan(const Options& o, const ScanOptions& so) {
    if (so.usb.empty() == so.net.empty()) return fail(kExitUsage, "scan: name one scanner, --usb VID[:PID] or --net ADDRESS");
    PageNames names(so.output);
    if (!names.valid()) return fail(kExitUsage, "scan: --output takes a directory, a file or a pattern with one %d");
    // Known before a sheet is fed: a feeder scan may give more pages than
    // one file holds, and a page that has nowhere to go would be lost.
    if (so.feeder && names.onePage())
        return fail(kExitUsage, "scan: --output " + so.output + " is one file, and a feeder scan can give several "
                                "pages: name them with a pattern with %d (e.g. page-%d.jpg) or a directory");
    std::error_code ec;
    std::filesystem::path dir = names.directory();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return fail(kExitOutput, "cannot create " + dir.string() + ": " + ec.message());

    auto s = openSession(o);
    if (!s) return kExitDaemon;
    unsigned resolution = scannedResolution(so);
    std::optional<Area> asked = so.area.empty() ? std::nullopt : parseArea(so.area);
    Area area = asked.value_or(a4At(resolution));
    if (!so.net.empty()) {
        ScannerCapabilities caps{};
        if (auto rc = probeNetwork(*s, so.net, caps)) return *rc;
        if (!asked) area = withinBed(area, caps, resolution);
    }
    SettingInfo info = settingsFrom(so, area);
    ScanPlan plan = planFor(so, area, resolution);
    // From here on Ctrl-C is taken between commands: before the start it
    // unlocks, during the job it aborts.
    JobSignals signals;
    if (!so.net.empty()) {
        NetworkJob job(s->client(), so.net, info);
        return runJob(o, job, names, plan);
    }
    int rc = kExitOk;
    auto dev = pickUsb(*s, *parseUsbId(so.usb), so.serial, rc);
    if (!dev) return rc;
    UsbJob job(s->client(), *dev, info);
    auto locked = job.lock();
    if (!locked) return transportFailure("lock", locked.error());
    if (*locked != SANE_STATUS_GOOD) return fail(kExitStatus, "lock: the scanner answered " + statusText(*locked));
    return runJob(o, job, names, plan);
}

// The scan settings' options: how the scanner scans.
void addSettingOptions(CLI::App* scan, ScanOptions& so) {
    scan->add_option("-m,--mode", so.mode, "color (24 bits), gray (8 bits) or bw (1 bit)")
        ->capture_default_str()
        ->check(CLI::IsMember({"color", "gray", "bw"}));
    scan->add_option("-r,--resolution", so.resolution,
                     "dots per inch (a USB scanner's feeder asked for 1200 scans at 600)")
        ->capture_default_str()
        ->check(CLI::Range(50u, 1200u));
    scan->add_option("-a,--area", so.area,
                     "scan area WxH or WxH+X+Y in pixels at the resolution (default: a whole A4 sheet, "
                     "2480x3508 at 300 dpi, within a network scanner's bed)")
        ->check(kAreaCheck);
    auto* feeder = scan->add_flag("-F,--feeder", so.feeder,
                                  "scan from the document feeder, every sheet in it (exit status 6 when it is empty)");
    scan->add_flag("--flatbed", so.flatbed, "scan from the flatbed, one page (the default)")->excludes(feeder);
    scan->add_flag("--single", so.single,
                   "with --feeder: feed one sheet only (both its sides, two pages, on a duplex scanner)")
        ->needs(feeder);
    scan->add_option("-c,--compression", so.compression, "page data: jpeg, none or wicked")
        ->capture_default_str()
        ->check(CLI::IsMember({"jpeg", "none", "wicked"}));
    scan->add_option("-b,--brightness", so.brightness, "brightness, 50 neutral (the range of SANE front ends)")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxLevel));
    scan->add_option("-k,--contrast", so.contrast, "contrast, 50 neutral")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxLevel));
    scan->add_option("-B,--background-removal", so.backgroundRemoval, "background removal level 1-255 (0: off)")
        ->capture_default_str()
        ->check(CLI::Range(0u, 255u));
}

} // namespace

Subcommand addScan(CLI::App& app, const Options& o) {
    auto args = std::make_shared<ScanOptions>();
    auto* scan = app.add_subcommand(
        "scan", "scan pages: lock the scanner, start, copy each finished page to a file, remove the spool files, "
                "unlock");
    auto* scUsb = scan->add_option("-u,--usb", args->usb, "the USB scanner: vendor ID and product ID in hex")
                      ->check(kUsbIdCheck);
    scan->add_option("-s,--serial", args->serial, "the USB scanner with this serial number")->needs(scUsb);
    scan->add_option("-n,--net", args->net, "the network scanner at this IPv4 address")
        ->check(CLI::ValidIPV4)
        ->excludes(scUsb);
    scan->add_option("-o,--output", args->output,
                     "page files: a pattern with %d for the page number (page-%d.jpg); one file for a one-page "
                     "scan (page.jpg); or a directory, one that exists, ends in / or has no extension "
                     "(DIR/page-N.jpg, DIR/page-N.pnm for uncompressed data). Uncompressed data goes to a "
                     "name ending in .pnm, .pbm, .pgm or .ppm as a PNM image, to any other as it came, its "
                     "size said on stderr")
        ->capture_default_str();
    addSettingOptions(scan, *args);
    scan->footer(kExitHelp);
    return {scan, [&o, args] { return cmdScan(o, *args); }};
}

} // namespace zarvscan
