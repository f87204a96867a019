/*
 * zarvscan scan: lock the scanner with the settings, run the job, copy each
 * finished page to its page file, remove the spool files, unlock.
 */
#include <cstdio>
#include <filesystem>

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
    unsigned brightness = 50, contrast = 50;
    unsigned backgroundRemoval = 0;
};

struct Area {
    unsigned width = 2480, height = 3508, x = 0, y = 0;
};

std::optional<Area> parseArea(const std::string& text) {
    Area a;
    if (text.empty()) return a;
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

SettingInfo settingsFrom(const ScanOptions& so) {
    zarv::client::ScanSettings st;
    st.bitDepth = so.mode == "bw" ? 1 : so.mode == "gray" ? 8 : 24;
    st.compression = so.compression == "none" ? COMPRESSION_NONE
                     : so.compression == "wicked" ? COMPRESSION_WICKED
                                                  : COMPRESSION_JPEG;
    Area a = *parseArea(so.area);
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

int cmdScan(const Options& o, const ScanOptions& so) {
    if (so.usb.empty() == so.net.empty()) return fail(kExitUsage, "scan: name one scanner, --usb VID[:PID] or --net ADDRESS");
    PageNames names(so.output);
    if (!names.valid()) return fail(kExitUsage, "scan: --output takes a directory or a pattern with one %d");
    std::error_code ec;
    std::filesystem::path dir = names.directory();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return fail(kExitOutput, "cannot create " + dir.string() + ": " + ec.message());

    auto s = openSession(o);
    if (!s) return kExitDaemon;
    SettingInfo info = settingsFrom(so);
    // From here on Ctrl-C is taken between commands: before the start it
    // unlocks, during the job it aborts.
    JobSignals signals;
    if (!so.net.empty()) {
        NetworkJob job(s->client(), so.net, info);
        return runJob(o, job, names);
    }
    int rc = kExitOk;
    auto dev = pickUsb(*s, *parseUsbId(so.usb), so.serial, rc);
    if (!dev) return rc;
    UsbJob job(s->client(), *dev, info);
    auto locked = job.lock();
    if (!locked) return transportFailure("lock", locked.error());
    if (*locked != SANE_STATUS_GOOD) return fail(kExitStatus, "lock: the scanner answered " + statusText(*locked));
    return runJob(o, job, names);
}

// The scan settings' options: how the scanner scans.
void addSettingOptions(CLI::App* scan, ScanOptions& so) {
    scan->add_option("-m,--mode", so.mode, "color (24 bits), gray (8 bits) or bw (1 bit)")
        ->capture_default_str()
        ->check(CLI::IsMember({"color", "gray", "bw"}));
    scan->add_option("-r,--resolution", so.resolution, "dots per inch")
        ->capture_default_str()
        ->check(CLI::Range(50u, 1200u));
    scan->add_option("-a,--area", so.area, "scan area WxH or WxH+X+Y, as the scanner counts (default 2480x3508+0+0)")
        ->check(kAreaCheck);
    auto* feeder = scan->add_flag("-F,--feeder", so.feeder, "scan from the document feeder (all its pages)");
    scan->add_flag("--flatbed", so.flatbed, "scan from the flatbed (the default)")->excludes(feeder);
    scan->add_flag("--single", so.single, "with --feeder: feed one page only")->needs(feeder);
    scan->add_option("-c,--compression", so.compression, "page data: jpeg, none or wicked")
        ->capture_default_str()
        ->check(CLI::IsMember({"jpeg", "none", "wicked"}));
    scan->add_option("-b,--brightness", so.brightness, "brightness level 0-255")
        ->capture_default_str()
        ->check(CLI::Range(0u, 255u));
    scan->add_option("-k,--contrast", so.contrast, "contrast level 0-255")
        ->capture_default_str()
        ->check(CLI::Range(0u, 255u));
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
                     "page files: a pattern with %d for the page number (page-%d.jpg), or a directory "
                     "(DIR/page-N.jpg, or .raw for uncompressed data)")
        ->capture_default_str();
    addSettingOptions(scan, *args);
    scan->footer(kExitHelp);
    return {scan, [&o, args] { return cmdScan(o, *args); }};
}

} // namespace zarvscan
