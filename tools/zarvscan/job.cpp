/*
 * The two kinds of scan job zarvscan runs.
 */
#include "job.h"

#include <iostream>

#include "signals.h"

namespace zarvscan {

namespace {

using zarv::client::describe;
using zarv::client::hex4;

constexpr std::chrono::milliseconds kStartNotice{3000}; // a start waited on this long is said on stderr

// A slow scanner can keep a network start waiting for minutes: after a few
// seconds say what zarvscan waits for, and take note of Ctrl-C.
zarv::client::Watch startWatch() {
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

} // namespace

bool Job::removeSpools(const std::vector<std::string>& paths) {
    auto left = c_.deleteFilesAndConfirm(paths);
    if (!left) {
        std::cerr << "zarvscan: removing the spool files: no answer from the scan daemon: " << describe(left.error())
                  << "\n";
        return false;
    }
    if (left->empty()) return true;
    std::cerr << "zarvscan: " << left->size() << " of " << paths.size()
              << " spool file(s) still there after their removal, the first " << left->front() << "\n";
    return false;
}

zarv::client::Result<int> UsbJob::start(std::string& base) {
    auto r = c_.startScan(dev_.fd);
    if (!r) return r.error();
    base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
    return r->result;
}

void UsbJob::finish() {
    auto r = c_.unlock(dev_.fd);
    if (!r) {
        std::cerr << "zarvscan: unlock: no answer from the scan daemon: " << describe(r.error()) << "\n";
        unlock_ = -1;
    } else {
        unlock_ = *r;
        if (*r != SANE_STATUS_GOOD) std::cerr << "zarvscan: unlock: " << statusText(*r) << "\n";
    }
}

json UsbJob::describeJson() const {
    json j = deviceJson(dev_);
    if (unlock_ >= 0) j["unlock"] = statusJson(unlock_);
    return j;
}

std::string UsbJob::describeText() const {
    return "usb " + hex4(dev_.vid) + ":" + hex4(dev_.pid) + " \"" + printable(dev_.manufacturer) + " " +
           printable(dev_.product) + "\" serial \"" + printable(dev_.serial) + "\"";
}

zarv::client::Result<int> NetworkJob::start(std::string& base) {
    // No earlier job of ours on this connection: name no data connection.
    auto r = c_.startNetworkScan(zarv::client::scannerSocket(address_, -1), info_, startWatch());
    if (!r) return r.error();
    base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
    dataFd_ = r->socketDataFd;
    return r->result;
}

zarv::client::Status NetworkJob::sendAbort(const std::string& base) {
    return c_.sendNetworkAbort(zarv::client::scannerSocket(address_, dataFd_), base);
}

} // namespace zarvscan
