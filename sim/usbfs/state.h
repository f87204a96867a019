/*
 * Inside of the simulated bus: the state of one device (its IN messages,
 * stalls, transfer log and scanner model) shared by the Device handle that a
 * test holds and the bus threads serving the bridge's channels.
 *
 * One mutex guards everything of a device. A bus thread waiting for IN data
 * does not sleep on a condition variable but in poll() on its channel socket
 * and its own eventfd, so it also wakes when its client process dies (a
 * killed data process must not swallow the next message) or the Bus stops.
 */
#ifndef ZARV_USBSIM_STATE_H
#define ZARV_USBSIM_STATE_H

#include "usbsim.h"
#include "wire.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace usbsim {

using Clock = std::chrono::steady_clock;

struct Message {                 // one device message on the IN endpoint
    std::vector<uint8_t> bytes;
    size_t offset = 0;           // bytes already taken by earlier transfers
    Clock::time_point at;        // when it becomes readable
};

struct JobRun {                  // a scan job in progress, made record by record
    std::shared_ptr<const ScanJob> job;
    enum Phase { BeginScan, BeginPage, Data, EndPage, EndData } phase = BeginScan;
    size_t page = 0, offset = 0, dataSent = 0;
    bool faultDone = false;
    bool held = false;
    std::vector<uint8_t> encoded;   // the JPEG file of a scanned page, made when it begins
};

struct DeviceState {
    DeviceConfig config;
    std::string node;
    std::vector<uint8_t> descriptor;

    mutable std::mutex m;
    mutable std::condition_variable observers; // test-side waits
    std::set<int> waiters;                     // eventfds of bus threads blocked on this device
    std::deque<Message> in;
    std::set<unsigned> stalls;
    bool gone = false;                         // unplugged
    bool closing = false;                      // the Bus is shutting down
    bool driverBound = false;
    bool logging = true;
    std::vector<Transfer> log;
    std::map<int, std::deque<int>> failures;   // Transfer::Kind -> errnos for its next calls
    size_t pendingReads = 0;

    // Scanner model.
    std::vector<uint8_t> outBuf;               // bytes of a request not yet complete
    std::vector<std::vector<uint8_t>> requests;
    std::map<uint16_t, std::deque<Answer>> scripts; // (class << 8 | code)
    std::map<uint16_t, Answer> defaults;
    std::shared_ptr<const ScanJob> job;
    std::optional<JobRun> run;
    size_t scansStarted = 0;

    // A scanner scanning its document.
    std::optional<Document> doc;
    int fed = 0;                               // sheets taken out of the feeder
    bool jammed = false;
    std::vector<uint8_t> lock;                 // the lock request in force
    pid_t holder = 0;                          // the process that holds the scanner, 0: none

    void notifyLocked();                       // wake waiting bus threads and observers
    void unplugLocked();
};

// Serves one request of the bridge for this device. `connFd` is the channel,
// `wakeFd` the serving thread's eventfd; IN bytes go to `inData`.
wire::Reply serveRequest(DeviceState& d, const wire::Request& rq, const std::string& node,
                         const std::vector<uint8_t>& outData, std::vector<uint8_t>& inData,
                         int connFd, int wakeFd);

void scannerWriteLocked(DeviceState& d, const std::vector<uint8_t>& bytes, pid_t writer);
void scannerResetLocked(DeviceState& d); // a USB reset: no job, no lock
void scannerGenerateLocked(DeviceState& d); // next job record(s) when the IN endpoint ran dry

} // namespace usbsim

#endif
