/*
 * What every zarvscan subcommand shares: the exit codes, the global
 * options, messages, the connection to the daemon with the handles it was
 * given, and finding a USB scanner.
 *
 * Device handles mean something only on the connection that found them, so
 * every run finds its device afresh, works on it and closes every handle it
 * was given before it disconnects.
 */
#ifndef ZARVSCAN_COMMON_H
#define ZARVSCAN_COMMON_H

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvclient.h"

namespace zarvscan {

using json = nlohmann::ordered_json;
using zarv::client::Client;
using zarv::client::FoundDevice;

// Exit codes (listed in --help).
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;     // an error status from the daemon or scanner, or an incomplete page
constexpr int kExitUsage = 2;
constexpr int kExitDaemon = 3;     // no connection to the daemon, or no (complete) reply
constexpr int kExitNoScanner = 4;  // no scanner matches
constexpr int kExitOutput = 5;     // a page file cannot be written
constexpr int kExitNoDocs = 6;     // a feeder job found the feeder empty
constexpr int kExitSignalBase = 128; // 128 + the signal that aborted a scan (130 for Ctrl-C)

extern const char* const kExitHelp;

// The options before the subcommand.
struct Options {
    bool json = false;
    int waitMs = 0; // how long a refused connection is tried again (the daemon may be starting)
};

// A subcommand as main sees it: registered on the app, run once parsed.
struct Subcommand {
    CLI::App* app;
    std::function<int()> run;
};
Subcommand addList(CLI::App& app, const Options& o);
Subcommand addStatus(CLI::App& app, const Options& o);
Subcommand addQuery(CLI::App& app, const Options& o);
Subcommand addScan(CLI::App& app, const Options& o);

// Writes "zarvscan: message" to stderr; returns code.
int fail(int code, const std::string& message);
int transportFailure(const std::string& what, const zarv::client::Error& e);
std::string statusText(int status);
json statusJson(int status);
void printJson(const json& doc);
// Text for the terminal: control bytes (and bytes that are not text) escaped.
std::string printable(const std::string& s);

// ---- USB scanner IDs ----

struct UsbId {
    int vid = 0;
    std::optional<int> pid;
};
std::optional<UsbId> parseUsbId(const std::string& text);
std::string usbIdText(const UsbId& id);
extern const CLI::Validator kUsbIdCheck;
json deviceJson(const FoundDevice& d);
std::string capabilitiesText(const ScannerCapabilities& c);
// A network scanner's capabilities, put into out["capabilities"]. Nullopt
// (and a message) when the daemon did not answer.
std::optional<TCPDevPropertiesRes> networkCapabilities(Client& c, const std::string& address, json& out);
// The exit status of a network scanner's answers (what was asked, its
// result), each failure named: 4 when every one is an I/O error, which is
// how the daemon says that no scanner answers at the address.
int networkAnswers(const std::string& address, const std::vector<std::pair<std::string, int>>& results);

// ---- the connection ----

// A connection plus the handles it was given, all closed when it goes.
class Session {
public:
    explicit Session(Client c) : c_(std::move(c)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
    Client& client() { return c_; }
    std::vector<FoundDevice>& found() { return found_; }

private:
    Client c_;
    std::vector<FoundDevice> found_;
};

// The connection; a refused one is tried again for o.waitMs. Null (and a
// message) when there is none.
std::unique_ptr<Session> openSession(const Options& o);

// Finds the scanners of `id`; their handles stay in the session. Nullopt (and
// a message) when the daemon did not answer.
std::optional<std::vector<FoundDevice>> findUsb(Session& s, const UsbId& id, int& count);
// The one USB scanner a command works on: the first of `id` with `serial`
// (any serial when empty). Sets `rc` when there is none.
std::optional<FoundDevice> pickUsb(Session& s, const UsbId& id, const std::string& serial, int& rc);

} // namespace zarvscan

#endif
