/*
 * zarvscan: a small command-line client of the scan daemon on 127.0.0.1:55200.
 *
 *   zarvscan find VID [PID]
 *   zarvscan lock|unlock|adf|props|poweron|sizes VID PID [--serial S]
 *   zarvscan scan VID PID --out DIR [--feeder] [--jpeg] [--serial S] [--dpi N] [--gray|--bw]
 *   zarvscan netscan ADDRESS --out DIR [--feeder] [--jpeg] [--dpi N] [--gray|--bw]
 *
 * Device handles mean something only on the connection that found them, so
 * every run finds its device afresh, works on it and closes every handle it
 * was given before it disconnects. A scan's pages arrive as spool files in the
 * daemon's scan directory; the daemon closes each page's file before the
 * record reply that ends the page or the job, so a page is copied as soon as
 * that reply has arrived. A reply of 9 with a length above 0 says that part
 * of a page did not reach its spool file (the scan directory's disk is full,
 * as a rule) while the job goes on: the page is reported incomplete, the
 * replies are read on to the end of the job, and the exit status is 1.
 *
 * Arguments are parsed with CLI11 (Debian package libcli11-dev).
 */
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zarvclient.h"

namespace {

namespace fs = std::filesystem;
using zarv::client::Client;
using zarv::client::FoundDevice;
using zarv::client::describe;
using zarv::client::saneStatusName;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;    // the daemon answered with a non-zero status
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3; // no connection, no reply, or no such device


struct Target {
    std::string vid, pid, serial;
};

std::optional<int> parseId(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 16); // USB IDs are written in hex, 0x optional
    if (*end != '\0' || v < 0 || v > 0xFFFF) return std::nullopt;
    return static_cast<int>(v);
}

std::string hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

// A connection plus the handles it was given, all closed when it goes.
class Session {
public:
    explicit Session(Client c) : c_(std::move(c)) {}
    Session(Session&&) = default;
    ~Session() {
        for (auto& d : found_) (void)c_.closeDevice(d.fd);
    }
    Client& client() { return c_; }
    std::vector<FoundDevice>& found() { return found_; }

private:
    Client c_;
    std::vector<FoundDevice> found_;
};

std::optional<Session> openSession(std::chrono::milliseconds wait) {
    auto c = Client::connect(wait);
    if (!c) {
        std::cerr << "zarvscan: cannot reach the scan daemon on 127.0.0.1:55200: " << describe(c.error()) << "\n";
        return std::nullopt;
    }
    return Session(std::move(c).value());
}

// Finds the devices and keeps their handles in the session. False on a transport error.
bool find(Session& s, int vid, std::optional<int> pid) {
    auto r = s.client().findDevices(vid, pid.value_or(0), pid.has_value());
    if (!r) {
        std::cerr << "zarvscan: find: " << describe(r.error()) << "\n";
        return false;
    }
    s.found() = r->devices;
    if (r->count < 0) std::cerr << "zarvscan: the daemon could not search the USB device directories\n";
    return true;
}

std::optional<FoundDevice> pick(Session& s, const Target& t) {
    auto vid = parseId(t.vid), pid = parseId(t.pid);
    if (!vid || !pid) {
        std::cerr << "zarvscan: VID and PID are hexadecimal USB IDs (e.g. 04f9 0x0001)\n";
        return std::nullopt;
    }
    if (!find(s, *vid, *pid)) return std::nullopt;
    for (auto& d : s.found())
        if (t.serial.empty() || d.serial == t.serial) return d;
    std::cerr << "zarvscan: no scanner " << hex4(*vid) << ":" << hex4(*pid)
              << (t.serial.empty() ? "" : " with serial \"" + t.serial + "\"") << " found\n";
    return std::nullopt;
}

int report(const char* what, const zarv::client::Result<int>& r) {
    if (!r) {
        std::cerr << "zarvscan: " << what << ": " << describe(r.error()) << "\n";
        return kExitTransport;
    }
    std::cout << what << ": " << saneStatusName(*r) << " (" << *r << ")\n";
    return *r == SANE_STATUS_GOOD ? kExitOk : kExitStatus;
}

int cmdFind(std::chrono::milliseconds wait, const std::string& vidText, const std::string& pidText) {
    auto vid = parseId(vidText);
    std::optional<int> pid;
    if (!pidText.empty()) pid = parseId(pidText);
    if (!vid || (!pidText.empty() && !pid)) {
        std::cerr << "zarvscan: VID and PID are hexadecimal USB IDs (e.g. 04f9 0x0001)\n";
        return kExitUsage;
    }
    auto s = openSession(wait);
    if (!s) return kExitTransport;
    if (!find(*s, *vid, pid)) return kExitTransport;
    std::cout << s->found().size() << " scanner(s) for " << hex4(*vid) << (pid ? ":" + hex4(*pid) : "") << "\n";
    for (auto& d : s->found())
        std::cout << "  " << hex4(d.vid) << ":" << hex4(d.pid) << "  manufacturer \"" << d.manufacturer
                  << "\"  product \"" << d.product << "\"  serial \"" << d.serial << "\"  (handle " << d.fd
                  << ")\n";
    return kExitOk;
}

zarv::client::ScanSettings settingsFrom(bool feeder, bool jpeg, bool gray, bool bw, unsigned dpi) {
    zarv::client::ScanSettings st;
    st.feeder = feeder;
    st.multiPage = true;
    st.compression = jpeg ? COMPRESSION_JPEG : COMPRESSION_NONE;
    st.bitDepth = bw ? 1 : gray ? 8 : 24;
    st.xResolution = st.yResolution = static_cast<unsigned short>(dpi);
    return st;
}

int cmdSimple(std::chrono::milliseconds wait, const std::string& name, const Target& t,
              const zarv::client::ScanSettings& settings) {
    auto s = openSession(wait);
    if (!s) return kExitTransport;
    auto dev = pick(*s, t);
    if (!dev) return kExitTransport;
    Client& c = s->client();
    if (name == "lock") return report("lock", c.lock(dev->fd, zarv::client::toSettingInfo(settings)));
    if (name == "unlock") return report("unlock", c.unlock(dev->fd));
    if (name == "poweron") return report("power-on", c.powerOn(dev->fd));
    if (name == "sizes") return report("scan sizes", c.getScanSizes(dev->fd));
    if (name == "adf") {
        auto r = c.feederStatus(dev->fd);
        if (!r) return report("feeder status", r.error());
        std::cout << "feeder status: " << saneStatusName(r->result) << " (" << r->result << ")";
        if (r->result == SANE_STATUS_GOOD)
            std::cout << ", feeder " << zarv::client::adfStatusName(r->st) << " (" << r->st << ")";
        std::cout << "\n";
        return r->result == SANE_STATUS_GOOD ? kExitOk : kExitStatus;
    }
    // props
    auto r = c.deviceProperties(dev->fd);
    if (!r) return report("device properties", r.error());
    std::cout << "device properties: " << saneStatusName(r->result) << " (" << r->result << ")\n";
    if (r->result != SANE_STATUS_GOOD) return kExitStatus;
    const auto& p = r->st;
    std::cout << "  version " << int(p.majorVersion) << "." << int(p.minorVersion) << "  customStr "
              << int(p.customStr) << "  compression " << int(p.compression) << "  boundery24 "
              << int(p.boundery24) << "  boundery8 " << int(p.boundery8) << "\n  supportProcessing 0x"
              << std::hex << p.supportProcessing << "  deviceCaps 0x" << p.deviceCaps << "  sources 0x"
              << int(p.sources) << std::dec << "\n";
    return kExitOk;
}

// ---- scan ----

struct PageFile {
    std::string spool;      // the daemon's spool file
    long long expected = 0; // bytes the record replies say reached it
    bool incomplete = false; // some of its data did not reach it
};

bool copyPage(const PageFile& page, const fs::path& outDir, int number, std::vector<fs::path>& written) {
    std::ifstream in(page.spool, std::ios::binary);
    if (!in) {
        std::cerr << "zarvscan: cannot read spool file " << page.spool << "\n";
        return false;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (static_cast<long long>(data.size()) < page.expected)
        std::cerr << "zarvscan: warning: " << page.spool << " holds " << data.size() << " of " << page.expected
                  << " bytes\n";
    bool jpeg = data.size() >= 3 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8 && uint8_t(data[2]) == 0xFF;
    fs::path out = outDir / ("page-" + std::to_string(number) + (jpeg ? ".jpg" : ".rgb"));
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!o) {
        std::cerr << "zarvscan: cannot write " << out << "\n";
        return false;
    }
    std::cout << "page " << number << ": " << data.size() << " bytes -> " << out.string()
              << (page.incomplete ? " (incomplete)" : "") << "\n";
    if (page.incomplete)
        std::cerr << "zarvscan: page " << number
                  << " is incomplete: not all of its data reached the spool file (is the disk of the scan "
                     "directory full?)\n";
    written.push_back(out);
    return true;
}

int cmdScan(std::chrono::milliseconds wait, const Target& t, const std::string& outDir,
            const zarv::client::ScanSettings& settings) {
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
        std::cerr << "zarvscan: cannot create " << outDir << ": " << ec.message() << "\n";
        return kExitUsage;
    }
    auto s = openSession(wait);
    if (!s) return kExitTransport;
    auto dev = pick(*s, t);
    if (!dev) return kExitTransport;
    Client& c = s->client();
    std::cout << "scanner " << dev->manufacturer << " " << dev->product << " (serial " << dev->serial << ")\n";

    auto locked = c.lock(dev->fd, zarv::client::toSettingInfo(settings));
    if (int rc = report("lock", locked); rc != kExitOk) return rc;

    auto start = c.startScan(dev->fd);
    if (!start) {
        std::cerr << "zarvscan: scan start: " << describe(start.error()) << "\n";
        (void)c.unlock(dev->fd);
        return kExitTransport;
    }
    std::string base = zarv::client::fieldText(start->fileName, sizeof start->fileName);
    std::cout << "scan start: " << saneStatusName(start->result) << " (" << start->result << "), job " << base
              << "\n";
    if (start->result != SANE_STATUS_GOOD) {
        (void)c.unlock(dev->fd);
        return kExitStatus;
    }

    std::vector<PageFile> pages;
    std::vector<fs::path> written;
    bool copyFailed = false;
    bool dataLost = false; // a page fell short, or data came before any page
    int finalResult = SANE_STATUS_GOOD;
    bool lostStream = false;
    for (;;) {
        auto rec = c.nextRecord();
        if (!rec) {
            std::cerr << "zarvscan: record reply: " << describe(rec.error()) << "\n";
            lostStream = true;
            break;
        }
        if (rec->st == SCAN_STATUS_BEGIN_OF_PAGE && rec->result == SANE_STATUS_GOOD) {
            // A new page begins: the previous page's file is complete now.
            if (!pages.empty())
                copyFailed |= !copyPage(pages.back(), outDir, static_cast<int>(pages.size()), written);
            pages.push_back({base + "_" + std::to_string(rec->fileIndex) + ".tmp", 0});
        } else if (zarv::client::recordFellShort(*rec)) {
            dataLost = true;
            if (rec->fileIndex > 0 && !pages.empty())
                pages.back().incomplete = true;
            else
                std::cerr << "zarvscan: page data before the first page was lost\n";
        } else if (rec->result == SANE_STATUS_GOOD && rec->dataSize > 0 && !pages.empty()) {
            pages.back().expected += rec->dataSize;
        }
        if (zarv::client::recordEndsJob(*rec)) {
            finalResult = rec->result;
            break;
        }
    }
    if (!pages.empty() && !lostStream)
        copyFailed |= !copyPage(pages.back(), outDir, static_cast<int>(pages.size()), written);
    if (lostStream) (void)c.abortScan(dev->fd, base); // stops the scanner and removes the spool files
    for (auto& p : pages) (void)c.deleteFile(p.spool);
    (void)report("unlock", c.unlock(dev->fd));

    auto incomplete = std::count_if(pages.begin(), pages.end(), [](const PageFile& p) { return p.incomplete; });
    std::cout << "scan end: " << saneStatusName(finalResult) << " (" << finalResult << "), " << written.size()
              << " page(s) in " << outDir;
    if (incomplete > 0) std::cout << ", " << incomplete << " of them incomplete";
    std::cout << "\n";
    if (lostStream) return kExitTransport;
    if (finalResult != SANE_STATUS_EOF || copyFailed || dataLost) return kExitStatus;
    return kExitOk;
}

// ---- netscan ----

// A network job's first record always opens page 0, and every record with
// st 9 opens a page and may carry data for it; the job's last page is on
// disk once the reply that ends the job has come.
int cmdNetScan(std::chrono::milliseconds wait, const std::string& address, const std::string& outDir,
               const zarv::client::ScanSettings& settings) {
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
        std::cerr << "zarvscan: cannot create " << outDir << ": " << ec.message() << "\n";
        return kExitUsage;
    }
    auto s = openSession(wait);
    if (!s) return kExitTransport;
    Client& c = s->client();
    ZarvSocket scanner = zarv::client::scannerSocket(address);

    auto start = c.startNetworkScan(scanner, zarv::client::toSettingInfo(settings));
    if (!start) {
        std::cerr << "zarvscan: network scan start: " << describe(start.error()) << "\n";
        return kExitTransport;
    }
    std::string base = zarv::client::fieldText(start->fileName, sizeof start->fileName);
    std::cout << "scan start at " << address << ": " << saneStatusName(start->result) << " (" << start->result
              << "), job " << base << "\n";
    if (start->result != SANE_STATUS_GOOD) return kExitStatus;
    scanner.tcpFromScanner = start->socketDataFd;

    std::vector<PageFile> pages;
    std::vector<fs::path> written;
    bool copyFailed = false, dataLost = false, lostStream = false;
    int finalResult = SANE_STATUS_GOOD;
    auto copyLast = [&] {
        if (!pages.empty() && pages.back().expected > 0)
            copyFailed |= !copyPage(pages.back(), outDir, static_cast<int>(written.size()) + 1, written);
    };
    for (;;) {
        auto rec = c.nextNetworkRecord();
        if (!rec) {
            std::cerr << "zarvscan: record reply: " << describe(rec.error()) << "\n";
            lostStream = true;
            break;
        }
        if (rec->st == SCAN_STATUS_BEGIN_OF_PAGE && rec->result != SANE_STATUS_ACCESS_DENIED) {
            copyLast(); // the previous page's file is complete now
            pages.push_back({base + "_" + std::to_string(rec->fileIndex) + ".tmp", 0});
        }
        if (zarv::client::recordFellShort(*rec)) {
            dataLost = true;
            if (!pages.empty()) pages.back().incomplete = true;
        } else if (rec->result == SANE_STATUS_GOOD && rec->bufferLen > 0 && !pages.empty()) {
            pages.back().expected += rec->bufferLen;
        }
        if (zarv::client::recordEndsJob(*rec)) {
            finalResult = rec->result;
            break;
        }
    }
    if (!lostStream) copyLast();
    if (lostStream) (void)c.abortNetworkScan(scanner, base); // stops the scanner, removes the spool files
    for (auto& p : pages) (void)c.deleteFile(p.spool);

    std::cout << "scan end: " << saneStatusName(finalResult) << " (" << finalResult << "), " << written.size()
              << " page(s) in " << outDir << "\n";
    if (lostStream) return kExitTransport;
    if (finalResult != SANE_STATUS_EOF || copyFailed || dataLost) return kExitStatus;
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Command-line client of the Zarv scan daemon (127.0.0.1:55200)"};
    app.require_subcommand(1);
    int waitMs = 5000;
    app.add_option("--wait", waitMs, "milliseconds to wait for the daemon to accept")->capture_default_str();

    std::string vid, pid;
    auto* find = app.add_subcommand("find", "list the scanners with a vendor ID (and product ID)");
    find->add_option("VID", vid, "vendor ID, hex")->required();
    find->add_option("PID", pid, "product ID, hex (optional)");

    Target target;
    bool feeder = false, jpeg = false, gray = false, bw = false;
    unsigned dpi = 300;
    std::string outDir;
    auto addTarget = [&](CLI::App* sub) {
        sub->add_option("VID", target.vid, "vendor ID, hex")->required();
        sub->add_option("PID", target.pid, "product ID, hex")->required();
        sub->add_option("--serial", target.serial, "pick the scanner with this serial number");
    };
    auto addSettings = [&](CLI::App* sub) {
        sub->add_flag("--feeder", feeder, "scan from the document feeder (multi-page)");
        sub->add_flag("--jpeg", jpeg, "ask for JPEG page data");
        auto* g = sub->add_flag("--gray", gray, "8-bit grey");
        sub->add_flag("--bw", bw, "black and white")->excludes(g);
        sub->add_option("--dpi", dpi, "resolution")->capture_default_str()->check(CLI::Range(50u, 1200u));
    };
    std::vector<std::pair<CLI::App*, std::string>> simple;
    for (auto [name, help] : {std::pair{"lock", "lock the scanner with scan settings"},
                              std::pair{"unlock", "unlock the scanner"},
                              std::pair{"adf", "document feeder status"},
                              std::pair{"props", "device properties"},
                              std::pair{"poweron", "power-on command"},
                              std::pair{"sizes", "query the scan sizes"}}) {
        auto* sub = app.add_subcommand(name, help);
        addTarget(sub);
        if (std::string(name) == "lock") addSettings(sub);
        simple.emplace_back(sub, name);
    }
    auto* scan = app.add_subcommand("scan", "scan, copy the pages to --out DIR, remove the spool files");
    addTarget(scan);
    addSettings(scan);
    scan->add_option("--out", outDir, "directory for page-N.jpg (or .rgb for raw data)")->required();

    std::string address;
    auto* netscan = app.add_subcommand("netscan", "scan from a network scanner, copy the pages to --out DIR");
    netscan->add_option("ADDRESS", address, "the scanner's IPv4 address")->required();
    addSettings(netscan);
    netscan->add_option("--out", outDir, "directory for page-N.jpg (or .rgb for raw data)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    auto wait = std::chrono::milliseconds(waitMs);
    auto settings = settingsFrom(feeder, jpeg, gray, bw, dpi);
    if (find->parsed()) return cmdFind(wait, vid, pid);
    if (scan->parsed()) return cmdScan(wait, target, outDir, settings);
    if (netscan->parsed()) return cmdNetScan(wait, address, outDir, settings);
    for (auto& [sub, name] : simple)
        if (sub->parsed()) return cmdSimple(wait, name, target, settings);
    return kExitUsage;
}
