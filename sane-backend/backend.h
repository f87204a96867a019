/*
 * What the backend's files share, grouped by the file that offers it: the
 * handle (a Scanner with its job and the page being read) and the calls
 * between the files.
 *
 * The entry points (zarv.cpp) stand on the devices, the options, the job
 * and the page. The page asks the job for newly announced bytes and nothing
 * else; the job reaches the scanner through its kind, the one place where
 * USB and network scanners differ.
 */
#ifndef ZARV_SANE_BACKEND_H
#define ZARV_SANE_BACKEND_H

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sane/sane.h>

#include "jobstream.h"
#include "jpegstream.h"
#include "options.h"
#include "zarvclient.h"

namespace zarv::sane {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zarv::client::Client;
using zarv::client::JobRecord;

// ---- debug.cpp: SANE_DEBUG_ZARV=N, and the daemon's results ----

void initDebug();
__attribute__((format(printf, 2, 3))) void dbg(int level, const char* fmt, ...);
// A daemon result is a SANE_Status already; anything outside the set is a
// fault of the exchange.
SANE_Status toSane(int daemonStatus);

// ---- the handle ----

struct Page {
    int index = -1;          // spool file number within the job
    std::string path;        // its spool file
    int fd = -1;             // open for reading, -1 before the first data
    long long announced = 0; // bytes the record replies said reached the file
    long long taken = 0;     // bytes read from it
    bool ended = false;      // no more data records for this page
    enum Kind { Unknown, Raw, Jpeg } kind = Unknown;
    std::vector<uint8_t> head; // first bytes, until the kind is known
    std::unique_ptr<JpegStream> jpeg;
    long long rawDelivered = 0; // raw bytes passed on (at most the page's size)
    int linesOut = 0;           // decoded lines passed on
};

struct Job {
    bool active = false;  // started in the daemon and not cleaned up
    bool running = false; // record replies still to come
    bool locked = false;
    bool feeder = false;
    std::string base; // job base name
    SettingInfo info{};
    SANE_Parameters params{};
    int pendingBegin = -1;           // a page-begin record read ahead: its fileIndex
    int pendingBytes = 0;            // data the page begin carried (network jobs)
    bool pendingShort = false;       // and that data fell short
    int endResult = SANE_STATUS_EOF; // result of the record that ended the job
    int pagesGiven = 0;              // pages handed to the front end
    // A one-sided job on a duplex scanner: the daemon has the scanner scan
    // both sides, and every second page begun is a back nobody asked for.
    bool backsLeftOut = false;
    int pagesBegun = 0;
    // Spool files begun and not yet seen gone; a page read while its job
    // runs has its delete sent at once, and the job's end confirms it.
    std::vector<std::string> spools;
};

struct ScannerKind;

struct Scanner {
    std::string name;
    const ScannerKind* kind = nullptr;
    std::string netAddress; // a network scanner: its address
    int netDataFd = -1;     // data connection of this handle's last network job, -1: none
    std::unique_ptr<Client> client;
    int devfd = -1; // a USB scanner: its device handle
    Options options;

    Job job;
    Page page;
    bool inPage = false;    // sane_start gave a page that is being read
    bool cancelled = false; // sane_read answers CANCELLED until the next start
    SANE_Status pageStatus = SANE_STATUS_GOOD;

    // Filled at each job start so that sane_cancel can send it from a signal handler.
    uint8_t abortCmd[sizeof(uint32_t) + std::max(sizeof(USBScanAbortReq), sizeof(TCPScanAbortReq))]{};
    size_t abortLen = 0;
    volatile sig_atomic_t abortSent = 0;
    volatile sig_atomic_t cancelPending = 0; // sane_cancel ran; the rest of it is still to do
    volatile sig_atomic_t starting = 0;      // sane_start is starting a job: a cancel waits for it

    // The record replies of the job under way, from its start.
    std::optional<zarv::client::JobStream> records;

    std::vector<uint8_t> out; // lines ready for the front end
    size_t outPos = 0;
};

// ---- kind.cpp: what differs between USB and network scanners ----

struct ScannerKind {
    // Starts the daemon's job with the settings. GOOD: `base` holds the
    // job's name and the abort command is prepared.
    SANE_Status (*start)(Scanner& s, const SettingInfo& info, std::string& base);
    // The daemon's result of the feeder query, and the feeder's state.
    SANE_Status (*feeder)(Scanner& s, ADFStatus& state);
    // The layout of its jobs' record replies.
    zarv::client::JobKind jobs;
};
extern const ScannerKind kUsbScanner;
extern const ScannerKind kNetworkScanner;

// What a scanner's description tells the options.
Features networkFeatures(const ScannerCapabilities& caps);
Features usbFeatures(const ResScanDeviceProperties& props);

// ---- names.cpp: scanner names ----

struct UsbName {
    int vid = 0, pid = 0;
    std::string serial;
    int nth = 0; // among the scanners of these IDs with this serial number, from 0
};
// Scanners of one model with one serial number (or none at all) are told
// apart by their order in the daemon's find: the second gets "#2" after
// its serial number, and so on.
std::string usbName(int vid, int pid, const std::string& serial, int nth = 0);
std::string withoutBackendPrefix(std::string name);
bool parseUsbName(std::string name, UsbName& out);

// ---- devices.cpp: configuration, listing, opening ----

void loadConfig();
void forgetDevices(); // the list and the configuration
const SANE_Device** listDevices();
// A handle on the scanner `name` names (the first listed one for none).
SANE_Status openScanner(const char* name, std::unique_ptr<Scanner>& out);

// ---- shape.cpp: what a scan with given values is ----

struct ScanShape {
    SettingInfo info{};       // the daemon's settings
    SANE_Parameters params{}; // the front end's parameters
};
ScanShape shapeOf(const Values& v);
bool sameSettings(const SettingInfo& a, const SettingInfo& b);

// ---- records.cpp: the record stream ----

// Reads and takes the job's next record reply. CANCELLED: a cancel came
// meanwhile and is completed; IO_ERROR: no reply came and the job is aborted.
SANE_Status nextRecord(Scanner& s);

// ---- job.cpp: start, pages begun and finished ----

// sane_start: the next page of the feeder job that is under way with the
// same settings, or of a new job.
SANE_Status startPage(Scanner& s);
// The page side's one question: reads record replies until the page has
// bytes announced that it has not read, or its end is known. Otherwise the
// status that ends the page (the job is then cleaned up).
SANE_Status awaitData(Scanner& s);
// The front end has the whole page: reads on past it, deletes its spool
// file; the status of the read that ends the page.
SANE_Status endPage(Scanner& s);

// ---- jobend.cpp: deletes, abort, cancel, the job's end ----

void closePage(Scanner& s);      // no page is being read
void unlockIfLocked(Scanner& s); // a USB job's lock
// A page read while its job runs: its delete goes out at once, as it has no
// reply that could meet a record reply.
void deleteSpool(Scanner& s, const std::string& path);
// Once no record reply can come between: deletes every spool file of the
// job and confirms it. False when any of them is still there.
bool deleteSpools(Scanner& s);
// The job's record stream has ended: deletes what is left of it, unlocks.
// False when a file of the job is still there.
bool endJob(Scanner& s);
// The prepared abort, in one send: safe in a signal handler.
bool sendAbort(Scanner& s);
// Completes a cancel: reads the abort's reply, ends the job.
void finishCancel(Scanner& s);
// Aborts a job whose records may still be coming, synchronously.
void abortJob(Scanner& s);
// Ends a page that cannot be completed: the job is aborted; `status` is returned.
SANE_Status failPage(Scanner& s, SANE_Status status);

// ---- page.cpp: spool bytes to lines ----

// Fills the front end's buffer with the page's next lines.
SANE_Status readPage(Scanner& s, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len);

} // namespace zarv::sane

#endif
