/*
 * zarvscan's shared pieces: messages, USB IDs, the session with the daemon.
 */
#include "common.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

namespace zarvscan {

using zarv::client::describe;
using zarv::client::hex4;
using zarv::client::saneStatusName;

namespace {

// Used for messages only: Client::connect is not given it, so a change here alters the text and
// not where the client connects.
constexpr const char* kDaemonEndpoint = "127.0.0.1:55200";
// A reply waited on this long is said on stderr: the daemon accepted the
// connection, and a person should not sit through the whole reply wait in
// silence.
constexpr std::chrono::milliseconds kReplyNotice{3000};

// Up to four hex digits, 0x optional; strtol alone would also take a sign
// and leading blanks.
std::optional<int> parseHexId(const std::string& text) {
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // A bare "0x" leaves no digits and is refused. The limit of four keeps the value within
    // 0xFFFF, so the sum below cannot overflow. "0x1209" runs through 1, 18, 288 and 4617, which
    // is 0x1209.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int v = 0;
    for (char ch : digits) {
        // The casts matter because the ctype functions are undefined for negative char values.
        // Anything that is not a hex digit, a sign, blank or second colon included, becomes -1 and
        // rejects the whole text.
        int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                : std::isxdigit(static_cast<unsigned char>(ch)) ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                                                                : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// Once a reply has been waited on for kReplyNotice: which one, and for how
// long at most. Once per wait.
zarv::client::Watch replyNotice(Client& c) {
    zarv::client::Watch w;
    // The lambda keeps its state between ticks, hence mutable. With ticks at 1000, 2000, 3000 and
    // 4000 ms it prints at 3000 only; a following tick at 500 is lower than the last, so it counts
    // as a new wait and the notice can appear again. The client is held by reference and must not
    // move or die while the watch is in use.
    w.tick = [&c, noticed = false, last = std::chrono::milliseconds(0)](std::chrono::milliseconds waited) mutable {
        if (waited < last) noticed = false; // a new wait began
        last = waited;
        if (noticed || waited < kReplyNotice) return;
        noticed = true;
        // A negative code has no command to name; UINT32_MAX is passed in its place.
        auto code = c.lastCommand();
        std::cerr << "zarvscan: the scan daemon on " << kDaemonEndpoint << " has not answered "
                  << zarv::client::commandName(code < 0 ? UINT32_MAX : static_cast<uint32_t>(code)) << " for "
                  << kReplyNotice.count() / 1000 << " s; waiting up to "
                  << std::chrono::duration_cast<std::chrono::seconds>(c.timeouts().reply).count() << " s ...\n";
    };
    return w;
}

} // namespace

// Shown as the footer of each subcommand's help. The numbers are written out by hand, so they must
// be kept in step with the kExit constants.
const char* const kExitHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    the daemon or the scanner answered with an error status (named on\n"
    "       stderr as its SANE_Status), a scanned page is incomplete, a flatbed\n"
    "       scan gave no page, or a spool file of the scan is still there after\n"
    "       its removal\n"
    "  2    usage error\n"
    "  3    the scan daemon cannot be reached, did not answer in time, or its\n"
    "       record replies stopped during a scan\n"
    "  4    no scanner matches, or none answers at the network address\n"
    "  5    a page file cannot be written\n"
    "  6    the feeder is empty: a feeder scan found no sheet to scan\n"
    "  130  Ctrl-C during a scan: the job was aborted and its spool files removed\n"
    "       (143 for SIGTERM)\n";

// Returns the code it was given, so a caller can report and leave in one statement. Writing to
// stderr keeps stdout for results.
int fail(int code, const std::string& message) {
    std::cerr << "zarvscan: " << message << "\n";
    return code;
}

std::string statusText(int status) { return std::string(saneStatusName(status)) + " (" + std::to_string(status) + ")"; }

json statusJson(int status) { return {{"result", status}, {"status", saneStatusName(status)}}; }

// By default dump throws on a string that is not valid UTF-8. Strings from devices may hold such
// bytes, so they are replaced and the rest of the document still prints.
void printJson(const json& doc) { std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n"; }

std::optional<UsbId> parseUsbId(const std::string& text) {
    auto colon = text.find(':');
    UsbId id;
    // Without a colon, find gives npos and substr takes the whole text as the vendor ID.
    auto vid = parseHexId(text.substr(0, colon));
    if (!vid) return std::nullopt;
    id.vid = *vid;
    // A colon demands a product ID: "1209:" is refused and not read as vendor only, while "1209"
    // leaves pid unset, which matches any product.
    if (colon != std::string::npos) {
        id.pid = parseHexId(text.substr(colon + 1));
        if (!id.pid) return std::nullopt;
    }
    return id;
}

// Tests whether a product ID is present, not its value, so product 0 is still written out after
// the colon.
std::string usbIdText(const UsbId& id) { return hex4(id.vid) + (id.pid ? ":" + hex4(*id.pid) : ""); }

// CLI11 takes an empty string from the function as acceptance and any other as the error message.
// Commands rely on this check when they dereference parseUsbId's result.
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
    // A backslash is doubled so that an escape written here cannot be confused with the same
    // characters in the input. A newline becomes \x0a and stays on its line; bytes from 0x80 up
    // pass unchanged, which keeps UTF-8 text readable.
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

namespace {

json capabilitiesJson(const ScannerCapabilities& c) {
    return {{"duplex", c.duplex},        {"color", c.color},         {"minres", c.minres},
            {"maxres", c.maxres},        {"basicres", c.basicres},   {"maxWidth", c.maxWidth},
            {"maxHeight", c.maxHeight},  {"family", c.family},       {"widthFormat", c.width_format},
            {"profile", c.profile},      {"permProfiles", c.permprofiles}};
}

} // namespace

std::string capabilitiesText(const ScannerCapabilities& c) {
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    return std::string("duplex ") + yn(c.duplex) + ", colour " + yn(c.color) + ", " + std::to_string(c.minres) +
           "-" + std::to_string(c.maxres) + " dpi (basic " + std::to_string(c.basicres) + "), max " +
           std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight) + ", family " +
           std::to_string(c.family) + ", width format " + std::to_string(c.width_format) + ", profile " +
           yn(c.profile) + ", permanent profiles " + yn(c.permprofiles);
}

// Nullopt means only that the daemon did not reply, and the message is then already printed and
// `out` untouched. A scanner's error status comes back as a value, so callers must check `result`
// before they use devPro.
std::optional<TCPDevPropertiesRes> networkCapabilities(Client& c, const std::string& address, json& out) {
    auto caps = c.networkCapabilities(zarv::client::scannerSocket(address));
    if (!caps) {
        transportFailure("capabilities of " + address, caps.error());
        return std::nullopt;
    }
    out["capabilities"] = statusJson(caps->result);
    if (caps->result == SANE_STATUS_GOOD) out["capabilities"].update(capabilitiesJson(caps->devPro));
    return *caps;
}

int networkAnswers(const std::string& address, const std::vector<std::pair<std::string, int>>& results) {
    // The test for an empty list is needed because all_of is true for one, which would report a
    // missing scanner when nothing was asked. One SANE_STATUS_IO_ERROR beside a good result is an
    // ordinary failure: one message and kExitStatus.
    bool none = !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& r) {
        return r.second == SANE_STATUS_IO_ERROR;
    });
    if (none) return fail(kExitNoScanner, "no scanner answers at " + address);
    int rc = kExitOk;
    for (const auto& [what, result] : results)
        if (result != SANE_STATUS_GOOD) rc = fail(kExitStatus, what + " of " + address + ": " + statusText(result));
    return rc;
}

// Closes every handle that findUsb recorded, also those of scanners that matched but were not
// picked. Once the connection is gone no close can be sent; a failed close is ignored, as a
// destructor has no one to report it to.
Session::~Session() {
    if (!c_.connected()) return;
    for (auto& d : found_) (void)c_.closeDevice(d.fd);
}

std::unique_ptr<Session> openSession(const Options& o) {
    auto c = Client::connect(std::chrono::milliseconds(o.waitMs));
    if (!c) {
        fail(kExitDaemon, std::string("cannot reach the scan daemon on ") + kDaemonEndpoint + ": " +
                              describe(c.error()));
        return nullptr;
    }
    // The client is moved into the session before the watch is set: a watch made on the local `c`
    // would refer to a moved-from object that ends with this function. Later moves of the
    // unique_ptr leave the session itself in place.
    auto s = std::make_unique<Session>(std::move(c).value());
    // The notice names the session's own client, which stays where it is.
    s->client().watchReplies(replyNotice(s->client()));
    return s;
}

int transportFailure(const std::string& what, const zarv::client::Error& e) {
    return fail(kExitDaemon, what + ": no answer from the scan daemon: " + describe(e));
}

// Finds the scanners of `id`; their handles stay in the session. Nullopt (and
// a message) when the daemon did not answer.
std::optional<std::vector<FoundDevice>> findUsb(Session& s, const UsbId& id, int& count) {
    // The last argument says whether the product ID counts, so the 0 passed when none was given is
    // only a filler.
    auto r = s.client().findDevices(id.vid, id.pid.value_or(0), id.pid.has_value());
    if (!r) {
        transportFailure("find " + usbIdText(id), r.error());
        return std::nullopt;
    }
    count = r->count;
    // Appended, not assigned, because list calls this once per --usb and each call's handles must
    // be closed at the end.
    s.found().insert(s.found().end(), r->devices.begin(), r->devices.end());
    // A failed search is only a warning: the reply still counts as an answer, so callers get its
    // devices and the negative count, not nullopt.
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
    // With several matches the first in the daemon's order wins. The copy returned carries the
    // handle, which the session still owns and closes.
    for (auto& d : *found)
        if (serial.empty() || d.serial == serial) return d;
    rc = fail(kExitNoScanner, "no scanner " + usbIdText(id) +
                                  (serial.empty() ? "" : " with serial \"" + serial + "\"") + " found");
    return std::nullopt;
}

} // namespace zarvscan
