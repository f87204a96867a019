/*
 * The scanners' jobs and their life: a job is a daemon job with a worker
 * thread that turns its record replies into pages; a scanner holds its one
 * current job and a few finished ones for the status.
 *
 * A scanner's current job keeps it taken until its pages are fetched, it is
 * cancelled, or its pages are left unfetched for longer than the abandon
 * time. A job's own fields are guarded by its mutex; the scanner's current
 * and done jobs by the scanner's.
 */
#ifndef ZARV_ESCL_JOBTABLE_H
#define ZARV_ESCL_JOBTABLE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "escldoc.h"
#include "pages.h"
#include "session.h"

namespace zarv::escl {

using Clock = std::chrono::steady_clock;

constexpr milliseconds kRecordSlice{100}; // the worker looks at the cancel flag this often
constexpr milliseconds kAbandon{60000};   // a job whose pages nobody fetches is given up
constexpr size_t kKeptJobs = 8;           // finished jobs listed in the status

struct Page {
    int index = 0;
    long long announced = 0;
    bool ended = false, broken = false, delivered = false;
};

enum class JobState { Processing, Completed, Canceled, Aborted };
const char* jobStateName(JobState s);

struct Job {
    std::string uuid, uri;
    ScanRequest req;
    PageShape shape;
    bool keepForPdf = false;
    bool dropBacks = false; // every second page the daemon spools is a back nobody asked for
    int pagesBegun = 0;
    int droppedPage = -1; // a back being spooled, whose file goes once the daemon has closed it
    std::unique_ptr<DaemonJob> dj;
    std::thread worker;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Page> pages;
    size_t nextDoc = 0;
    int streaming = 0;
    bool daemonEnded = false;
    int endResult = 0;
    JobState state = JobState::Processing;
    std::string reason = "JobScanning";
    std::atomic<bool> cancel{false};
    Clock::time_point created = Clock::now(), lastFetch = Clock::now();
    std::vector<PdfPage> kept;
    ImageInfo lastImage;

    // Not finished: the scanner is taken by it.
    bool active() const
    {
        if (state == JobState::Canceled || state == JobState::Aborted)
            return false;
        return !daemonEnded || nextDoc < pages.size() || streaming > 0;
    }
};

struct ScannerEntry {
    ScannerId id;
    std::string key, uuid, root;
    std::mutex startMu; // one start at a time
    std::mutex mu;
    std::shared_ptr<Job> current;
    std::deque<std::shared_ptr<Job>> done;
    Feeder lastFeeder = Feeder::Unknown;
    std::atomic<bool> duplex{false}; // as the scanner said last
};

// A UUID made from a key: the same key gives the same UUID.
std::string uuidOf(const std::string& key);
// A job's id: unique within the server's life.
std::string newJobId();

// The job's page of that spool file number, or null. Under the job's mutex.
Page* pageOf(Job& j, int index);
// Reads the daemon job's events into the job until it ends or is cancelled.
void runWorker(const std::shared_ptr<Job>& j);
// Marks a job completed once all its pages are out. Under the job's mutex.
void finishIfDone(Job& j);
// Cancels a job and waits (bounded) for its daemon job to end.
void cancelJob(const std::shared_ptr<Job>& j);
// Whether the scanner can take a new job.
bool scannerFree(ScannerEntry& e);
// Moves the current job to the done list, dropping its unfetched pages.
void retire(ScannerEntry& e);
std::shared_ptr<Job> findJob(ScannerEntry& e, std::string_view uuid);

} // namespace zarv::escl

#endif
