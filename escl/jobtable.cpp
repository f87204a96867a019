/*
 * A job's life: the worker that reads the daemon job's events into pages,
 * cancelling, finishing, and a scanner's list of jobs.
 *
 * The worker unlocks the scanner before anyone learns that its job has
 * ended, so a client's next start finds the scanner free.
 */
#include "jobtable.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace zarv::escl {

using namespace std::chrono_literals;

namespace {

constexpr milliseconds kCancelWait{60000}; // for the daemon to end a cancelled job

} // namespace

std::string uuidOf(const std::string& key)
{
    // Two FNV-1a hashes of the key.
    uint64_t a = 1469598103934665603ull, b = 1099511628211ull ^ 0x9e3779b97f4a7c15ull;
    for (unsigned char c : key) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 0x100000001b3ull + 0x7f4a7c15;
    }
    char s[40];
    std::snprintf(s, sizeof s, "%08x-%04x-5%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return s;
}

std::string newJobId()
{
    // Process, time and a counter: never the same twice in the server's life.
    static std::atomic<unsigned> counter{0};
    return uuidOf(std::to_string(::getpid()) + ":" + std::to_string(Clock::now().time_since_epoch().count()) +
                  ":" + std::to_string(counter++));
}

const char* jobStateName(JobState s)
{
    switch (s) {
    case JobState::Processing:
        return "Processing";
    case JobState::Completed:
        return "Completed";
    case JobState::Canceled:
        return "Canceled";
    case JobState::Aborted:
        return "Aborted";
    }
    return "Processing";
}

Page* pageOf(Job& j, int index)
{
    for (auto& p : j.pages)
        if (p.index == index)
            return &p;
    return nullptr;
}

namespace {

// Deletes the spool file of a back side left out. The daemon has closed it
// once the next page has begun or the job has ended.
void deleteDropped(Job& j, std::unique_lock<std::mutex>& lock)
{
    if (j.droppedPage < 0)
        return;
    std::string path = j.dj->spoolPath(j.droppedPage);
    j.droppedPage = -1;
    lock.unlock();
    j.dj->deleteFile(path);
    lock.lock();
}

// The daemon job has ended (or its connection failed): every page is
// complete as it is, and a result other than the end of the stack aborts
// the job.
void endJob(Job& j, const JobEvent& ev, std::unique_lock<std::mutex>& lock)
{
    deleteDropped(j, lock);
    lock.unlock();
    j.dj->release();
    lock.lock();
    for (auto& p : j.pages)
        p.ended = true;
    j.daemonEnded = true;
    j.endResult = ev.kind == JobEvent::End ? ev.result : kIoError;
    if (j.endResult != kEof) {
        j.state = JobState::Aborted;
        j.reason = j.endResult == kJammed ? "AdfJam" : "JobAbortedByDevice";
    }
}

// One event of the daemon job, under the job's mutex.
void apply(Job& j, const JobEvent& ev, std::unique_lock<std::mutex>& lock)
{
    switch (ev.kind) {
    case JobEvent::Timeout:
        if (Clock::now() - j.lastFetch > kAbandon && j.streaming == 0) {
            j.cancel = true;
            j.reason = "AbortedByTimeout";
        }
        break;
    case JobEvent::PageBegin:
        for (auto& p : j.pages)
            p.ended = true;
        deleteDropped(j, lock);
        if (j.dropBacks && ++j.pagesBegun % 2 == 0)
            j.droppedPage = ev.page; // its data and end find no page and are passed over
        else
            j.pages.push_back(Page{ev.page, ev.bytes, false, false, false});
        break;
    case JobEvent::Data:
        if (Page* p = pageOf(j, ev.page))
            p->announced += ev.bytes;
        break;
    case JobEvent::PageEnd:
        if (Page* p = pageOf(j, ev.page)) {
            p->announced += ev.bytes;
            p->ended = true;
        }
        break;
    case JobEvent::Shortfall:
        if (Page* p = pageOf(j, ev.page)) {
            p->broken = true;
            p->ended = true;
        }
        break;
    case JobEvent::End:
    case JobEvent::Failed:
        endJob(j, ev, lock);
        break;
    }
}

} // namespace

void runWorker(const std::shared_ptr<Job>& j)
{
    for (;;) {
        if (j->cancel) {
            j->dj->abort();
            std::lock_guard<std::mutex> lock(j->mu);
            j->daemonEnded = true;
            j->state = JobState::Canceled;
            j->reason = "JobCanceledByUser";
            j->cv.notify_all();
            break;
        }
        JobEvent ev = j->dj->next(kRecordSlice);
        std::unique_lock<std::mutex> lock(j->mu);
        apply(*j, ev, lock);
        j->cv.notify_all();
        if (j->daemonEnded)
            break;
    }
    j->dj->release();
}

void finishIfDone(Job& j)
{
    if (j.state == JobState::Processing && j.daemonEnded && j.nextDoc >= j.pages.size() && j.streaming == 0) {
        j.state = JobState::Completed;
        j.reason = "JobCompletedSuccessfully";
    }
}

namespace {

// Deletes the spool files of pages nobody fetched.
void dropUnfetched(Job& j)
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(j.mu);
        for (auto& p : j.pages)
            if (!p.delivered) {
                p.delivered = true;
                paths.push_back(j.dj->spoolPath(p.index));
            }
        j.nextDoc = j.pages.size();
    }
    for (const auto& p : paths)
        j.dj->deleteFile(p);
}

} // namespace

void cancelJob(const std::shared_ptr<Job>& j)
{
    j->cancel = true;
    if (j->worker.joinable()) {
        std::unique_lock<std::mutex> lock(j->mu);
        j->cv.wait_for(lock, kCancelWait, [&] { return j->daemonEnded; });
    }
    {
        std::lock_guard<std::mutex> lock(j->mu);
        if (j->state == JobState::Processing) {
            j->state = JobState::Canceled;
            j->reason = "JobCanceledByUser";
        }
        j->cv.notify_all();
    }
    dropUnfetched(*j);
}

bool scannerFree(ScannerEntry& e)
{
    std::lock_guard<std::mutex> lock(e.mu);
    if (!e.current)
        return true;
    std::lock_guard<std::mutex> jl(e.current->mu);
    finishIfDone(*e.current);
    bool abandoned =
        e.current->daemonEnded && e.current->streaming == 0 && Clock::now() - e.current->lastFetch > kAbandon;
    return !e.current->active() || abandoned;
}

void retire(ScannerEntry& e)
{
    std::shared_ptr<Job> old;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        old.swap(e.current);
    }
    if (!old)
        return;
    dropUnfetched(*old);
    if (old->worker.joinable())
        old->worker.join();
    std::lock_guard<std::mutex> lock(e.mu);
    e.done.push_front(old);
    while (e.done.size() > kKeptJobs)
        e.done.pop_back();
}

std::shared_ptr<Job> findJob(ScannerEntry& e, std::string_view uuid)
{
    std::lock_guard<std::mutex> lock(e.mu);
    if (e.current && e.current->uuid == uuid)
        return e.current;
    for (const auto& j : e.done)
        if (j->uuid == uuid)
            return j;
    return nullptr;
}

} // namespace zarv::escl
