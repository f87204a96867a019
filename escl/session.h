/*
 * The scanner session layer: everything zarv-escl asks of the scan daemon,
 * on the client library. Nothing else in the server includes the client
 * library, so a change of its API stays inside session.cpp.
 *
 * A DaemonJob is one daemon scan job on a connection of its own. Its record
 * replies come out as events (page begins, data announced, page ends, the
 * job's end); the page data itself lies in the daemon's spool files, which
 * the reader of a page opens by name and deletes once it has the page.
 * Record replies are read by one thread; deleteFile() may be called from
 * another (it only sends).
 */
#ifndef ZARV_ESCL_SESSION_H
#define ZARV_ESCL_SESSION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zarvconf.h"

namespace zarv::escl {

using std::chrono::milliseconds;

struct ScannerId {
    bool usb = true;
    int vid = 0, pid = 0;
    std::string serial;  // USB
    std::string address; // network
    std::string make, model;
    bool duplex = false;      // its feeder scans both sides of each sheet
    bool duplexKnown = false; // the scanner said so (a busy one says nothing)
    std::string key() const;  // stable: usb-VVVV-PPPP-SERIAL or net-ADDRESS
};

// The scanners of the configured entries that the daemon can reach now.
// `reachable` is false when the daemon itself did not answer. A USB scanner
// whose key is in `known` is not sent a command (a scanner asked every few
// seconds would never go to sleep): its duplexKnown stays false.
std::vector<ScannerId> findScanners(const zarv::sane::Config& config, bool& reachable,
                                    const std::set<std::string>& known = {});

enum class Feeder { Loaded, Empty, Jammed, Unknown };
Feeder feederState(const ScannerId& s);
// Whether the scanner's feeder scans both sides as the daemon drives it;
// `s.duplexKnown` false when the scanner did not say.
ScannerId withDuplexAsked(ScannerId s);

// Status values of the daemon (the SANE standard's codes).
constexpr int kGood = 0, kBusy = 3, kEof = 5, kJammed = 6, kNoDocs = 7, kIoError = 9;

struct JobSettings {
    int bitDepth = 24;                            // 1, 8 or 24
    bool jpeg = true;                             // ask the scanner for JPEG (never for black and white)
    unsigned width = 0, height = 0, x = 0, y = 0; // pixels at the resolution
    unsigned resolution = 300;
    bool feeder = false;
};

struct JobEvent {
    enum Kind { PageBegin, Data, PageEnd, Shortfall, End, Timeout, Failed } kind = Timeout;
    int page = 0;   // PageBegin, Data, Shortfall: the page (spool file number)
    int bytes = 0;  // PageBegin, Data: bytes that went to the page's spool file
    int result = 0; // End: the daemon's result (5: the job ended normally)
};

class DaemonJob
{
public:
    // Starts a job; on failure the daemon's status (kBusy when the scanner is in use).
    static std::variant<std::unique_ptr<DaemonJob>, int> start(const ScannerId& s, const JobSettings& js);
    ~DaemonJob(); // unlocks and closes the device

    // The next record reply's meaning, waiting at most `wait`.
    JobEvent next(milliseconds wait);
    // Aborts the job and reads the abort's reply; the daemon deletes the job's spool files.
    void abort();
    // Unlocks and closes the device once the job has ended; deletes still work.
    void release();
    // Each sheet of this job comes as two pages, front then back.
    bool twoSided() const;
    void deleteFile(const std::string& path);
    std::string spoolPath(int page) const;

    DaemonJob(const DaemonJob&) = delete;
    DaemonJob& operator=(const DaemonJob&) = delete;

private:
    struct Impl;
    explicit DaemonJob(std::unique_ptr<Impl> d);
    int readRecord(milliseconds wait);
    std::unique_ptr<Impl> d_;
};

} // namespace zarv::escl

#endif
