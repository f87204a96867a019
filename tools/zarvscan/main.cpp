/*
 * zarvscan: command-line client of the scan daemon on 127.0.0.1:55200.
 *
 *   zarvscan list   [-u VID[:PID]]... [-n ADDRESS]...
 *   zarvscan status (-u VID[:PID] [-s SERIAL] | -n ADDRESS)
 *   zarvscan query  -n ADDRESS [-t familytype|getlist|summary]
 *   zarvscan scan   (-u VID[:PID] [-s SERIAL] | -n ADDRESS) [-o PATTERN|DIR] [settings]
 *
 * Device handles mean something only on the connection that found them, so
 * every run finds its device afresh, works on it and closes every handle it
 * was given before it disconnects.
 *
 * A scan's pages arrive as spool files in the daemon's scan directory; the
 * daemon closes each page's file before the record reply that begins the
 * next page or ends the job, so a page is copied as soon as that reply has
 * arrived. A reply of 9 with a length above 0 says that part of a page did
 * not reach its spool file (the scan directory's disk is full, as a rule)
 * while the job goes on: the page is reported incomplete, the replies are
 * read on to the end of the job, and the exit status is 1.
 *
 * Ctrl-C (or SIGTERM) during a job aborts it: the signals are blocked while
 * the job runs and taken only while zarvscan waits for a record reply, so
 * the abort is sent between two commands, never inside one, and the abort
 * removes the job's spool files.
 *
 * Options are parsed with CLI11 (libcli11-dev), --json output is written
 * with nlohmann-json (nlohmann-json3-dev).
 */
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvclient.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zarv::client::Client;
using zarv::client::describe;
using zarv::client::FoundDevice;
using zarv::client::saneStatusName;
using Clock = std::chrono::steady_clock;

// Exit codes (listed in --help).
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;     // an error status from the daemon or scanner, or an incomplete page
constexpr int kExitUsage = 2;
constexpr int kExitDaemon = 3;     // no connection to the daemon, or no (complete) reply
constexpr int kExitNoScanner = 4;  // no scanner matches
constexpr int kExitOutput = 5;     // a page file cannot be written
constexpr int kExitSignalBase = 128; // 128 + the signal that aborted a scan (130 for Ctrl-C)

constexpr const char* kExitHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    the daemon or the scanner answered with an error status (named on\n"
    "       stderr as its SANE_Status), a scanned page is incomplete, or a spool\n"
    "       file of the scan is still there after its removal\n"
    "  2    usage error\n"
    "  3    the scan daemon cannot be reached or did not answer in time\n"
    "  4    no scanner matches\n"
    "  5    a page file cannot be written\n"
    "  130  Ctrl-C during a scan: the job was aborted and its spool files removed\n"
    "       (143 for SIGTERM)\n";

constexpr const char* kDaemonEndpoint = "127.0.0.1:55200";
constexpr std::chrono::milliseconds kStartNotice{3000}; // a start waited on this long is said on stderr

struct Options {
    bool json = false;
    int waitMs = 5000;
};

int fail(int code, const std::string& message) {
    std::cerr << "zarvscan: " << message << "\n";
    return code;
}

std::string statusText(int status) { return std::string(saneStatusName(status)) + " (" + std::to_string(status) + ")"; }

json statusJson(int status) { return {{"result", status}, {"status", saneStatusName(status)}}; }

std::string hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

// ---- scanner addresses ----

struct UsbId {
    int vid = 0;
    std::optional<int> pid;
};

std::optional<int> parseHexId(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 16); // USB IDs are written in hex, 0x optional
    if (*end != '\0' || v < 0 || v > 0xFFFF) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<UsbId> parseUsbId(const std::string& text) {
    auto colon = text.find(':');
    UsbId id;
    auto vid = parseHexId(text.substr(0, colon));
    if (!vid) return std::nullopt;
    id.vid = *vid;
    if (colon != std::string::npos) {
        id.pid = parseHexId(text.substr(colon + 1));
        if (!id.pid) return std::nullopt;
    }
    return id;
}

std::string usbIdText(const UsbId& id) { return hex4(id.vid) + (id.pid ? ":" + hex4(*id.pid) : ""); }

const CLI::Validator kUsbIdCheck(
    [](std::string& s) {
        return parseUsbId(s) ? std::string() : "'" + s + "' is not VID or VID:PID in hex (e.g. 1209:0001)";
    },
    "VID[:PID]");

json deviceJson(const FoundDevice& d) {
    return {{"handle", d.fd}, {"vid", hex4(d.vid)}, {"pid", hex4(d.pid)}, {"manufacturer", d.manufacturer},
            {"product", d.product}, {"serial", d.serial}};
}

// Text for the terminal: control bytes (and bytes that are not text) escaped.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// An attribute answer's <value> text, or the whole answer when it has none.
std::string attributeValue(const std::string& answer) {
    auto open = answer.find("<value>");
    auto close = answer.find("</value>");
    if (open == std::string::npos || close == std::string::npos || close < open) return answer;
    open += std::strlen("<value>");
    return answer.substr(open, close - open);
}

// ---- the connection ----

// A connection plus the handles it was given, all closed when it goes.
class Session {
public:
    explicit Session(Client c) : c_(std::move(c)) {}
    Session(Session&&) = default;
    ~Session() {
        if (!c_.connected()) return;
        for (auto& d : found_) (void)c_.closeDevice(d.fd);
    }
    Client& client() { return c_; }
    std::vector<FoundDevice>& found() { return found_; }

private:
    Client c_;
    std::vector<FoundDevice> found_;
};

std::optional<Session> openSession(const Options& o) {
    auto c = Client::connect(std::chrono::milliseconds(o.waitMs));
    if (!c) {
        fail(kExitDaemon, std::string("cannot reach the scan daemon on ") + kDaemonEndpoint + ": " +
                              describe(c.error()));
        return std::nullopt;
    }
    return Session(std::move(c).value());
}

int transportFailure(const std::string& what, const zarv::client::Error& e) {
    return fail(kExitDaemon, what + ": no answer from the scan daemon: " + describe(e));
}

// Finds the scanners of `id`; their handles stay in the session. Nullopt (and
// a message) when the daemon did not answer.
std::optional<std::vector<FoundDevice>> findUsb(Session& s, const UsbId& id, int& count) {
    auto r = s.client().findDevices(id.vid, id.pid.value_or(0), id.pid.has_value());
    if (!r) {
        transportFailure("find " + usbIdText(id), r.error());
        return std::nullopt;
    }
    count = r->count;
    s.found().insert(s.found().end(), r->devices.begin(), r->devices.end());
    if (r->count < 0) std::cerr << "zarvscan: the daemon could not search the USB device directories\n";
    return r->devices;
}

// The one USB scanner a command works on: the first of `id` with `serial`
// (any serial when empty). Sets `rc` when there is none.
std::optional<FoundDevice> pickUsb(Session& s, const UsbId& id, const std::string& serial, int& rc) {
    int count = 0;
    auto found = findUsb(s, id, count);
    if (!found) {
        rc = kExitDaemon;
        return std::nullopt;
    }
    for (auto& d : *found)
        if (serial.empty() || d.serial == serial) return d;
    rc = fail(kExitNoScanner, "no scanner " + usbIdText(id) +
                                  (serial.empty() ? "" : " with serial \"" + serial + "\"") + " found");
    return std::nullopt;
}

// ---- list ----

json capabilitiesJson(const ScannerCapabilities& c) {
    return {{"duplex", c.duplex},        {"color", c.color},         {"minres", c.minres},
            {"maxres", c.maxres},        {"basicres", c.basicres},   {"maxWidth", c.maxWidth},
            {"maxHeight", c.maxHeight},  {"family", c.family},       {"widthFormat", c.width_format},
            {"profile", c.profile},      {"permProfiles", c.permprofiles}};
}

std::string capabilitiesText(const ScannerCapabilities& c) {
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    return std::string("duplex ") + yn(c.duplex) + ", colour " + yn(c.color) + ", " + std::to_string(c.minres) +
           "-" + std::to_string(c.maxres) + " dpi (basic " + std::to_string(c.basicres) + "), max " +
           std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight) + ", family " +
           std::to_string(c.family) + ", width format " + std::to_string(c.width_format) + ", profile " +
           yn(c.profile) + ", permanent profiles " + yn(c.permprofiles);
}

// Summary and capabilities of one network scanner. Adds to `out`; returns the exit code of this scanner.
int describeNetwork(Session& s, const std::string& address, bool text, json& out) {
    ZarvSocket sock = zarv::client::scannerSocket(address);
    out["address"] = address;
    int rc = kExitOk;
    auto summary = s.client().attributeQuery(sock, OSL_CMD_SUMMARY);
    if (!summary) return transportFailure("summary of " + address, summary.error());
    std::string answer(summary->answer.begin(), summary->answer.end());
    out["summary"] = statusJson(summary->result);
    if (summary->result == SANE_STATUS_GOOD) {
        out["summary"]["answer"] = answer;
        out["summary"]["value"] = attributeValue(answer);
    } else {
        rc = fail(kExitStatus, "summary of " + address + ": " + statusText(summary->result));
    }
    auto caps = s.client().networkCapabilities(sock);
    if (!caps) return transportFailure("capabilities of " + address, caps.error());
    out["capabilities"] = statusJson(caps->result);
    if (caps->result == SANE_STATUS_GOOD)
        out["capabilities"].update(capabilitiesJson(caps->devPro));
    else
        rc = fail(kExitStatus, "capabilities of " + address + ": " + statusText(caps->result));
    if (text) {
        std::cout << "net " << address << "\n";
        if (summary->result == SANE_STATUS_GOOD) std::cout << "  summary: " << printable(attributeValue(answer)) << "\n";
        if (caps->result == SANE_STATUS_GOOD) std::cout << "  capabilities: " << capabilitiesText(caps->devPro) << "\n";
    }
    return rc;
}

int cmdList(const Options& o, const std::vector<std::string>& usbIds, const std::vector<std::string>& addresses) {
    if (usbIds.empty() && addresses.empty())
        return fail(kExitUsage, "list: name a USB vendor (--usb VID[:PID]) or a network scanner (--net ADDRESS)");
    auto s = openSession(o);
    if (!s) return kExitDaemon;
    json doc = {{"usb", json::array()}, {"network", json::array()}};
    int rc = kExitOk;
    for (auto& text : usbIds) {
        UsbId id = *parseUsbId(text);
        int count = 0;
        auto found = findUsb(*s, id, count);
        if (!found) return kExitDaemon;
        json entry = {{"match", usbIdText(id)}, {"count", count}, {"devices", json::array()}};
        for (auto& d : *found) entry["devices"].push_back(deviceJson(d));
        doc["usb"].push_back(entry);
        if (o.json) continue;
        std::cout << "usb " << usbIdText(id) << ": " << found->size() << " scanner(s)\n";
        for (auto& d : *found)
            std::cout << "  " << hex4(d.vid) << ":" << hex4(d.pid) << "  \"" << printable(d.manufacturer) << "\"  \""
                      << printable(d.product) << "\"  serial \"" << printable(d.serial) << "\"  handle " << d.fd
                      << "\n";
    }
    for (auto& address : addresses) {
        json entry;
        int r = describeNetwork(*s, address, !o.json, entry);
        if (r == kExitDaemon) return r;
        if (r != kExitOk) rc = r;
        doc["network"].push_back(entry);
    }
    if (o.json) std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return rc;
}

// ---- status ----

json propertiesJson(const ResScanDeviceProperties& p) {
    return {{"version", std::to_string(p.majorVersion) + "." + std::to_string(p.minorVersion)},
            {"customStr", p.customStr},
            {"compression", p.compression},
            {"boundery24", p.boundery24},
            {"boundery8", p.boundery8},
            {"supportProcessing", p.supportProcessing},
            {"deviceCaps", p.deviceCaps},
            {"sources", p.sources}};
}

int cmdStatusUsb(const Options& o, Session& s, const UsbId& id, const std::string& serial) {
    int rc = kExitOk;
    auto dev = pickUsb(s, id, serial, rc);
    if (!dev) return rc;
    Client& c = s.client();
    json doc = {{"usb", deviceJson(*dev)}};
    auto feeder = c.feederStatus(dev->fd);
    if (!feeder) return transportFailure("feeder status", feeder.error());
    doc["feeder"] = statusJson(feeder->result);
    if (feeder->result == SANE_STATUS_GOOD)
        doc["feeder"]["feeder"] = zarv::client::adfStatusName(feeder->st);
    else
        rc = fail(kExitStatus, "feeder status: " + statusText(feeder->result));
    auto props = c.deviceProperties(dev->fd);
    if (!props) return transportFailure("device properties", props.error());
    doc["properties"] = statusJson(props->result);
    if (props->result == SANE_STATUS_GOOD)
        doc["properties"].update(propertiesJson(props->st));
    else
        rc = fail(kExitStatus, "device properties: " + statusText(props->result));
    if (o.json) {
        std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        return rc;
    }
    std::cout << "usb " << hex4(dev->vid) << ":" << hex4(dev->pid) << "  \"" << printable(dev->manufacturer)
              << "\"  \"" << printable(dev->product) << "\"  serial \"" << printable(dev->serial) << "\"\n";
    if (feeder->result == SANE_STATUS_GOOD)
        std::cout << "  feeder: " << zarv::client::adfStatusName(feeder->st) << "\n";
    if (props->result == SANE_STATUS_GOOD) {
        const auto& p = props->st;
        char line[160];
        std::snprintf(line, sizeof line,
                      "  properties: version %u.%u, compression %u, sources 0x%02x, device caps 0x%04x, "
                      "processing 0x%x\n",
                      unsigned(p.majorVersion), unsigned(p.minorVersion), unsigned(p.compression),
                      unsigned(p.sources), unsigned(p.deviceCaps), unsigned(p.supportProcessing));
        std::cout << line;
    }
    return rc;
}

int cmdStatusNet(const Options& o, Session& s, const std::string& address) {
    ZarvSocket sock = zarv::client::scannerSocket(address);
    Client& c = s.client();
    int rc = kExitOk;
    json doc = {{"address", address}};
    auto feeder = c.networkFeederStatus(sock);
    if (!feeder) return transportFailure("feeder status of " + address, feeder.error());
    doc["feeder"] = statusJson(feeder->result);
    if (feeder->result == SANE_STATUS_GOOD)
        doc["feeder"]["feeder"] = zarv::client::adfStatusName(feeder->st);
    else
        rc = fail(kExitStatus, "feeder status of " + address + ": " + statusText(feeder->result));
    auto caps = c.networkCapabilities(sock);
    if (!caps) return transportFailure("capabilities of " + address, caps.error());
    doc["capabilities"] = statusJson(caps->result);
    if (caps->result == SANE_STATUS_GOOD)
        doc["capabilities"].update(capabilitiesJson(caps->devPro));
    else
        rc = fail(kExitStatus, "capabilities of " + address + ": " + statusText(caps->result));
    if (o.json) {
        std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        return rc;
    }
    std::cout << "net " << address << "\n";
    if (feeder->result == SANE_STATUS_GOOD) std::cout << "  feeder: " << zarv::client::adfStatusName(feeder->st) << "\n";
    if (caps->result == SANE_STATUS_GOOD) std::cout << "  capabilities: " << capabilitiesText(caps->devPro) << "\n";
    return rc;
}

// ---- query ----

struct QueryKind {
    const char* name;
    OSL_CMD_TYPE type;
};
constexpr QueryKind kQueryKinds[] = {
    {"familytype", OSL_CMD_FAMILYTYPE}, {"getlist", OSL_CMD_GETLIST}, {"summary", OSL_CMD_SUMMARY}};

int cmdQuery(const Options& o, const std::string& address, const std::string& kind) {
    auto s = openSession(o);
    if (!s) return kExitDaemon;
    OSL_CMD_TYPE type = OSL_CMD_SUMMARY;
    for (auto& k : kQueryKinds)
        if (kind == k.name) type = k.type;
    auto r = s->client().attributeQuery(zarv::client::scannerSocket(address), type);
    if (!r) return transportFailure(kind + " query of " + address, r.error());
    std::string answer(r->answer.begin(), r->answer.end());
    if (o.json) {
        json doc = {{"address", address}, {"query", kind}};
        doc.update(statusJson(r->result));
        doc["length"] = r->bufferLen;
        doc["answer"] = answer;
        std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        // The answer as received, byte for byte.
        std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
        std::cout.flush();
    }
    if (r->result != SANE_STATUS_GOOD) return fail(kExitStatus, kind + " query of " + address + ": " + statusText(r->result));
    return kExitOk;
}

// ---- scan ----

// SIGINT and SIGTERM while a job runs: blocked, except while waiting for a
// record reply (ppoll), where the handler notes the signal.
volatile sig_atomic_t gSignal = 0;
extern "C" void noteSignal(int sig) { gSignal = sig; }

class JobSignals {
public:
    JobSignals() {
        struct sigaction sa {};
        sa.sa_handler = noteSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no restart: the wait returns with EINTR
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, &oldMask_);
    }
    ~JobSignals() {
        sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;
    // The mask that lets the two signals in.
    const sigset_t* waitMask() const { return &waitMask_; }
    // A signal that came while the two were blocked, or 0.
    static int pending() {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGINT) ? SIGINT : sigismember(&set, SIGTERM) ? SIGTERM : 0;
    }

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
    sigset_t oldMask_{};
    sigset_t waitMask_ = [] {
        sigset_t m;
        sigprocmask(SIG_SETMASK, nullptr, &m);
        sigdelset(&m, SIGINT);
        sigdelset(&m, SIGTERM);
        return m;
    }();
};

enum class Wait { Readable, Interrupted, Timeout, Failed };

// Waits until the connection has a byte to read, a signal comes, or `limit` passes.
Wait waitForReply(int fd, const JobSignals& signals, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (gSignal) return Wait::Interrupted;
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::Timeout;
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        int r = ppoll(&p, 1, &ts, signals.waitMask());
        if (r > 0) return Wait::Readable;
        if (r == 0) return Wait::Timeout;
        if (errno != EINTR) return Wait::Failed;
    }
}

// One record reply of a job, whichever kind of scanner it came from.
struct JobRecord {
    int st = 0;
    int fileIndex = 0;
    int dataSize = 0;
    int result = 0;
};

// A scan job on one scanner: start, record replies, abort.
class Job {
public:
    virtual ~Job() = default;
    // The start; on 0 the record replies follow. Sets `base` to the job base name.
    virtual zarv::client::Result<int> start(std::string& base) = 0;
    virtual zarv::client::Result<JobRecord> next() = 0;
    virtual bool fellShort(const JobRecord& r) const = 0;
    virtual bool endsJob(const JobRecord& r) const = 0;
    // Abort: stops the scanner, ends the job and removes its spool files.
    virtual zarv::client::Result<int> abort(const std::string& base) = 0;
    virtual void finish() = 0; // unlock and the like, after the job
    virtual bool finishFailed() const { return false; }
    virtual json describeJson() const = 0;
    virtual std::string describeText() const = 0;
    int socket() { return c_.socket(); }
    std::chrono::milliseconds recordWait() { return c_.timeouts().record; }
    // Removes the job's spool files and checks that they are gone; false
    // (and a message) when one is left or the daemon did not confirm.
    bool removeSpools(const std::vector<std::string>& paths) {
        auto left = c_.deleteFilesAndConfirm(paths);
        if (!left) {
            std::cerr << "zarvscan: removing the spool files: no answer from the scan daemon: "
                      << describe(left.error()) << "\n";
            return false;
        }
        if (left->empty()) return true;
        std::cerr << "zarvscan: " << left->size() << " of " << paths.size()
                  << " spool file(s) still there after their removal, the first " << left->front() << "\n";
        return false;
    }

protected:
    explicit Job(Client& c) : c_(c) {}
    Client& c_;
};

class UsbJob : public Job {
public:
    UsbJob(Client& c, FoundDevice dev, const SettingInfo& info) : Job(c), dev_(std::move(dev)), info_(info) {}
    zarv::client::Result<int> lock() { return c_.lock(dev_.fd, info_); }
    zarv::client::Result<int> start(std::string& base) override {
        auto r = c_.startScan(dev_.fd);
        if (!r) return r.error();
        base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
        return r->result;
    }
    zarv::client::Result<JobRecord> next() override {
        auto r = c_.nextRecord();
        if (!r) return r.error();
        return JobRecord{r->st, r->fileIndex, r->dataSize, r->result};
    }
    static USBScanRecordRes wire(const JobRecord& r) {
        USBScanRecordRes w{};
        w.st = static_cast<ScanStatus>(r.st);
        w.fileIndex = r.fileIndex;
        w.dataSize = r.dataSize;
        w.result = r.result;
        return w;
    }
    bool fellShort(const JobRecord& r) const override { return zarv::client::recordFellShort(wire(r)); }
    bool endsJob(const JobRecord& r) const override { return zarv::client::recordEndsJob(wire(r)); }
    zarv::client::Result<int> abort(const std::string& base) override {
        auto r = c_.abortScan(dev_.fd, base);
        if (!r) return r.error();
        return r->result;
    }
    void finish() override {
        auto r = c_.unlock(dev_.fd);
        if (!r) {
            std::cerr << "zarvscan: unlock: no answer from the scan daemon: " << describe(r.error()) << "\n";
            unlock_ = -1;
        } else {
            unlock_ = *r;
            if (*r != SANE_STATUS_GOOD) std::cerr << "zarvscan: unlock: " << statusText(*r) << "\n";
        }
    }
    json describeJson() const override {
        json j = deviceJson(dev_);
        if (unlock_ >= 0) j["unlock"] = statusJson(unlock_);
        return j;
    }
    std::string describeText() const override {
        return "usb " + hex4(dev_.vid) + ":" + hex4(dev_.pid) + " \"" + printable(dev_.manufacturer) + " " +
               printable(dev_.product) + "\" serial \"" + printable(dev_.serial) + "\"";
    }
    bool finishFailed() const override { return unlock_ != SANE_STATUS_GOOD; }

private:
    FoundDevice dev_;
    SettingInfo info_;
    int unlock_ = -1;
};

// A network scan job: the start carries the scanner's address and the
// settings and hands back the job's data connection, the record replies use
// the network field order, and the abort names that data connection.
class NetworkJob : public Job {
public:
    NetworkJob(Client& c, std::string address, const SettingInfo& info)
        : Job(c), address_(std::move(address)), info_(info) {}
    zarv::client::Result<int> start(std::string& base) override {
        // No earlier job of ours on this connection: name no data connection.
        auto r = c_.startNetworkScan(zarv::client::scannerSocket(address_, -1), info_, startWatch());
        if (!r) return r.error();
        base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
        dataFd_ = r->socketDataFd;
        return r->result;
    }
    zarv::client::Result<JobRecord> next() override {
        auto r = c_.nextNetworkRecord();
        if (!r) return r.error();
        return JobRecord{r->st, r->fileIndex, r->bufferLen, r->result};
    }
    static TCPRecordRes wire(const JobRecord& r) {
        TCPRecordRes w{};
        w.st = static_cast<ScanStatus>(r.st);
        w.fileIndex = r.fileIndex;
        w.bufferLen = r.dataSize;
        w.result = r.result;
        return w;
    }
    bool fellShort(const JobRecord& r) const override { return zarv::client::recordFellShort(wire(r)); }
    bool endsJob(const JobRecord& r) const override { return zarv::client::recordEndsJob(wire(r)); }
    zarv::client::Result<int> abort(const std::string& base) override {
        auto r = c_.abortNetworkScan(zarv::client::scannerSocket(address_, dataFd_), base);
        if (!r) return r.error();
        return r->result;
    }
    void finish() override {}
    json describeJson() const override { return {{"address", address_}}; }
    std::string describeText() const override { return "net " + address_; }

private:
    // A slow scanner can keep the start waiting for minutes: after a few
    // seconds say what zarvscan waits for, and take note of Ctrl-C.
    static zarv::client::Watch startWatch() {
        zarv::client::Watch w;
        w.tick = [noticed = false, interrupted = false](std::chrono::milliseconds waited) mutable {
            if (!noticed && waited >= kStartNotice) {
                std::cerr << "zarvscan: waiting for the scanner to start ...\n";
                noticed = true;
            }
            if (!interrupted && JobSignals::pending()) {
                std::cerr << "zarvscan: interrupted: the scan is aborted once the scanner has answered its start\n";
                interrupted = true;
            }
        };
        return w;
    }

    std::string address_;
    SettingInfo info_;
    int dataFd_ = -1;
};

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

// Where page N (from 1) goes: a pattern with one %d, or a directory.
class PageNames {
public:
    explicit PageNames(std::string output) : output_(std::move(output)) {}
    bool isPattern() const { return conversions() == 1; }
    // An output with a conversion other than one %d (%% stands for %) cannot name pages.
    bool valid() const { return conversions() <= 1; }
    fs::path name(int number, bool jpeg) const {
        if (!isPattern()) return fs::path(output_) / ("page-" + std::to_string(number) + (jpeg ? ".jpg" : ".raw"));
        std::string out;
        for (size_t i = 0; i < output_.size(); ++i) {
            if (output_[i] == '%' && i + 1 < output_.size()) {
                out += output_[i + 1] == 'd' ? std::to_string(number) : std::string("%");
                ++i;
            } else {
                out += output_[i];
            }
        }
        return out;
    }
    fs::path directory() const { return isPattern() ? fs::path(output_).parent_path() : fs::path(output_); }

private:
    // The number of %d in the output, or 2 (too many) for any other conversion.
    int conversions() const {
        int d = 0;
        for (size_t i = 0; i < output_.size(); ++i) {
            if (output_[i] != '%') continue;
            char next = i + 1 < output_.size() ? output_[i + 1] : '\0';
            if (next == 'd')
                ++d;
            else if (next != '%')
                return 2;
            ++i;
        }
        return d;
    }

    std::string output_;
};

struct PageFile {
    std::string spool;       // the daemon's spool file
    long long expected = 0;  // bytes the record replies say reached it
    bool incomplete = false; // some of its data did not reach it
    fs::path out;            // where it was copied
    long long bytes = -1;    // what was copied; -1: not copied
};

class Progress {
public:
    explicit Progress(bool on) : on_(on) {}
    void show(size_t page, long long pageBytes, long long total) {
        if (!on_ || (shown_ && page == page_ && total == total_)) return;
        page_ = page;
        total_ = total;
        std::fprintf(stdout, "\r\033[Kscanning: page %zu, %lld bytes (%lld in all)", page, pageBytes, total);
        std::fflush(stdout);
        shown_ = true;
    }
    void clear() {
        if (!on_ || !shown_) return;
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        shown_ = false;
        total_ = -1;
    }

private:
    bool on_;
    bool shown_ = false;
    size_t page_ = 0;
    long long total_ = 0;
};

// Copies a finished page out of its spool file. A page that received no
// data (the job ended or failed right after its begin) is not copied.
bool copyPage(PageFile& page, const PageNames& names, int number, bool json) {
    if (page.expected == 0 && !page.incomplete) return true;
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
    page.out = names.name(number, jpeg);
    std::ofstream o(page.out, std::ios::binary | std::ios::trunc);
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
    o.close();
    if (!o) {
        std::cerr << "zarvscan: cannot write " << page.out.string() << ": " << std::strerror(errno) << "\n";
        return false;
    }
    page.bytes = static_cast<long long>(data.size());
    if (!json)
        std::cout << "page " << number << ": " << data.size() << " bytes -> " << page.out.string()
                  << (page.incomplete ? " (incomplete)" : "") << "\n";
    if (page.incomplete)
        std::cerr << "zarvscan: page " << number
                  << " is incomplete: not all of its data reached the spool file (is the disk of the scan "
                     "directory full?)\n";
    return true;
}

int runJob(const Options& o, Job& job, const PageNames& names, const JobSignals& signals) {
    Progress progress(!o.json && ::isatty(STDOUT_FILENO) == 1);
    json doc = {{"scanner", job.describeJson()}};
    if (!o.json) std::cout << "scanner " << job.describeText() << "\n";

    if (int sig = JobSignals::pending()) {
        job.finish();
        return fail(kExitSignalBase + sig, "interrupted before the scan started");
    }
    std::string base;
    auto start = job.start(base);
    if (!start) return transportFailure("scan start", start.error());
    doc["job"] = base;
    if (*start != SANE_STATUS_GOOD) {
        job.finish();
        if (o.json) {
            doc["start"] = statusJson(*start);
            std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        }
        return fail(kExitStatus, "scan start: " + statusText(*start) +
                                     (*start == SANE_STATUS_UNSUPPORTED
                                          ? ": network scan jobs are not available in this version yet"
                                          : ""));
    }
    if (!o.json) std::cout << "job " << base << "\n";

    std::vector<PageFile> pages;
    bool copyFailed = false;
    bool dataLost = false; // a page fell short, or data came before any page
    int finalResult = SANE_STATUS_GOOD;
    bool lostStream = false;
    long long total = 0;
    for (;;) {
        Wait w = waitForReply(job.socket(), signals, job.recordWait());
        if (w == Wait::Interrupted) break;
        if (w != Wait::Readable) {
            std::cerr << "zarvscan: record reply: " << (w == Wait::Timeout ? "none within the wait" : std::strerror(errno))
                      << "\n";
            lostStream = true;
            break;
        }
        auto rec = job.next();
        if (!rec) {
            progress.clear();
            std::cerr << "zarvscan: record reply: " << describe(rec.error()) << "\n";
            lostStream = true;
            break;
        }
        // A page begin opens the page's spool file, whatever its result,
        // unless the file could not be created; a network job's first
        // record is such a begin and may carry the page's first data.
        if (rec->st == SCAN_STATUS_BEGIN_OF_PAGE && rec->result != SANE_STATUS_ACCESS_DENIED) {
            // The previous page's file is complete now.
            if (!pages.empty()) {
                progress.clear();
                copyFailed |= !copyPage(pages.back(), names, static_cast<int>(pages.size()), o.json);
            }
            PageFile p;
            p.spool = base + "_" + std::to_string(rec->fileIndex) + ".tmp";
            pages.push_back(p);
        }
        if (job.fellShort(*rec)) {
            dataLost = true;
            if (!pages.empty())
                pages.back().incomplete = true;
            else
                std::cerr << "zarvscan: page data before the first page was lost\n";
        } else if (rec->result == SANE_STATUS_GOOD && rec->dataSize > 0 && !pages.empty()) {
            pages.back().expected += rec->dataSize;
            total += rec->dataSize;
        }
        if (!pages.empty()) progress.show(pages.size(), pages.back().expected, total);
        if (job.endsJob(*rec)) {
            finalResult = rec->result;
            break;
        }
    }
    progress.clear();

    int signal = gSignal;
    if (signal || lostStream) {
        // Stops the scanner, ends the job and removes its spool files.
        auto a = job.abort(base);
        if (signal) {
            std::cerr << "zarvscan: interrupted: scan aborted, "
                      << (a ? "the daemon answered " + statusText(*a) : "no answer: " + describe(a.error()))
                      << "; the job's spool files are removed\n";
        }
        doc["aborted"] = a ? statusJson(*a) : json(nullptr);
    } else if (!pages.empty()) {
        copyFailed |= !copyPage(pages.back(), names, static_cast<int>(pages.size()), o.json);
    }
    std::vector<std::string> spools;
    for (auto& p : pages) spools.push_back(p.spool);
    bool removed = job.removeSpools(spools);
    job.finish();

    auto incomplete = std::count_if(pages.begin(), pages.end(), [](const PageFile& p) { return p.incomplete; });
    auto copied = std::count_if(pages.begin(), pages.end(), [](const PageFile& p) { return p.bytes >= 0; });
    if (o.json) {
        doc["scanner"] = job.describeJson();
        doc.update(statusJson(signal || lostStream ? SANE_STATUS_CANCELLED : finalResult));
        if (signal) doc["interrupted"] = true;
        doc["spoolsRemoved"] = removed;
        doc["pages"] = json::array();
        for (size_t i = 0; i < pages.size(); ++i) {
            json p = {{"number", i + 1}, {"spool", pages[i].spool}, {"bytes", pages[i].bytes},
                      {"incomplete", pages[i].incomplete}};
            p["file"] = pages[i].bytes >= 0 ? json(pages[i].out.string()) : json(nullptr);
            doc["pages"].push_back(p);
        }
        std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else if (!signal && !lostStream) {
        std::cout << "scan end: " << statusText(finalResult) << ", " << copied << " page(s) in "
                  << (names.directory().empty() ? fs::path(".") : names.directory()).string();
        if (incomplete > 0) std::cout << ", " << incomplete << " of them incomplete";
        std::cout << "\n";
    }
    if (signal) return kExitSignalBase + signal;
    if (lostStream) return kExitDaemon;
    if (copyFailed) return kExitOutput;
    if (finalResult != SANE_STATUS_EOF) return fail(kExitStatus, "scan: the job ended with " + statusText(finalResult));
    if (dataLost || job.finishFailed() || !removed) return kExitStatus;
    return kExitOk;
}

int cmdScan(const Options& o, const ScanOptions& so) {
    if (so.usb.empty() == so.net.empty()) return fail(kExitUsage, "scan: name one scanner, --usb VID[:PID] or --net ADDRESS");
    PageNames names(so.output);
    if (!names.valid()) return fail(kExitUsage, "scan: --output takes a directory or a pattern with one %d");
    std::error_code ec;
    fs::path dir = names.directory();
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) return fail(kExitOutput, "cannot create " + dir.string() + ": " + ec.message());

    auto s = openSession(o);
    if (!s) return kExitDaemon;
    SettingInfo info = settingsFrom(so);
    // From here on Ctrl-C is taken between commands: before the start it
    // unlocks, during the job it aborts.
    JobSignals signals;
    if (!so.net.empty()) {
        NetworkJob job(s->client(), so.net, info);
        return runJob(o, job, names, signals);
    }
    int rc = kExitOk;
    auto dev = pickUsb(*s, *parseUsbId(so.usb), so.serial, rc);
    if (!dev) return rc;
    UsbJob job(s->client(), *dev, info);
    auto locked = job.lock();
    if (!locked) return transportFailure("lock", locked.error());
    if (*locked != SANE_STATUS_GOOD) return fail(kExitStatus, "lock: the scanner answered " + statusText(*locked));
    return runJob(o, job, names, signals);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"zarvscan: command-line client of the Zarv scan daemon on 127.0.0.1:55200.\n"
                 "Lists USB and network scanners, shows their status, queries network scanner\n"
                 "attributes and scans pages into files.",
                 "zarvscan"};
    app.footer(kExitHelp);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("zarvscan: ") + e.what() + "\nRun with --help (or SUBCOMMAND --help) for more information.\n";
    });
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("zarvscan ") + ZARVSCAN_VERSION);
    app.set_help_all_flag("--help-all", "print the help of every subcommand and exit");
    Options o;
    app.add_flag("-j,--json", o.json, "print the result as JSON (for scripts)");
    app.add_option("-w,--wait", o.waitMs, "milliseconds to wait for the daemon to accept the connection")
        ->capture_default_str()
        ->check(CLI::Range(0, 600000));

    std::vector<std::string> listUsb, listNet;
    auto* list = app.add_subcommand("list", "list USB scanners by vendor (and product) and network scanners by address");
    list->add_option("-u,--usb", listUsb, "USB scanners with this vendor ID (and product ID), in hex; repeatable")
        ->check(kUsbIdCheck);
    list->add_option("-n,--net", listNet, "network scanner at this IPv4 address: its summary and capabilities; repeatable")
        ->check(CLI::ValidIPV4);
    list->footer(kExitHelp);

    std::string usb, serial, net;
    auto* status = app.add_subcommand("status", "feeder status and device properties of a USB scanner, or feeder "
                                                "status and capabilities of a network scanner");
    auto* stUsb = status->add_option("-u,--usb", usb, "the USB scanner: vendor ID and product ID in hex")->check(kUsbIdCheck);
    status->add_option("-s,--serial", serial, "the USB scanner with this serial number")->needs(stUsb);
    status->add_option("-n,--net", net, "the network scanner at this IPv4 address")->check(CLI::ValidIPV4)->excludes(stUsb);
    status->footer(kExitHelp);

    std::string queryNet, queryType = "summary";
    auto* query = app.add_subcommand("query", "send an attribute query to a network scanner and print the answer "
                                              "as received");
    query->add_option("-n,--net", queryNet, "the network scanner at this IPv4 address")
        ->required()
        ->check(CLI::ValidIPV4);
    query->add_option("-t,--type", queryType, "the attribute: familytype, getlist or summary")
        ->capture_default_str()
        ->check(CLI::IsMember({"familytype", "getlist", "summary"}));
    query->footer(kExitHelp);

    ScanOptions so;
    auto* scan = app.add_subcommand(
        "scan", "scan pages: lock the scanner, start, copy each finished page to a file, remove the spool files, "
                "unlock");
    auto* scUsb = scan->add_option("-u,--usb", so.usb, "the USB scanner: vendor ID and product ID in hex")
                      ->check(kUsbIdCheck);
    scan->add_option("-s,--serial", so.serial, "the USB scanner with this serial number")->needs(scUsb);
    scan->add_option("-n,--net", so.net, "the network scanner at this IPv4 address")
        ->check(CLI::ValidIPV4)
        ->excludes(scUsb);
    scan->add_option("-o,--output", so.output,
                     "page files: a pattern with %d for the page number (page-%d.jpg), or a directory "
                     "(DIR/page-N.jpg, or .raw for uncompressed data)")
        ->capture_default_str();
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
    scan->footer(kExitHelp);

    // A word where the subcommand goes that names none: say so (CLI11 would
    // only say that a subcommand is missing).
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-w" || a == "--wait") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        if (a != "list" && a != "status" && a != "query" && a != "scan")
            return fail(kExitUsage, "unknown subcommand '" + a + "' (list, status, query or scan)");
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    if (list->parsed()) return cmdList(o, listUsb, listNet);
    if (status->parsed()) {
        if (usb.empty() && net.empty()) return fail(kExitUsage, "status: name a scanner, --usb VID[:PID] or --net ADDRESS");
        auto s = openSession(o);
        if (!s) return kExitDaemon;
        return usb.empty() ? cmdStatusNet(o, *s, net) : cmdStatusUsb(o, *s, *parseUsbId(usb), serial);
    }
    if (query->parsed()) return cmdQuery(o, queryNet, queryType);
    if (scan->parsed()) return cmdScan(o, so);
    return kExitUsage;
}
