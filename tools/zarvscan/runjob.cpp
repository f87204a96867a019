/*
 * The steps of a scan job: start, follow the records, finish, report, exit
 * status.
 */
#include "runjob.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "jobstream.h"
#include "pagecopy.h"
#include "progress.h"
#include "signals.h"

namespace zarvscan {

namespace {

using zarv::client::describe;
using zarv::client::JobRecord;

// What following a job's records gathered.
struct JobState {
    std::string base; // the job base name
    std::vector<PageFile> pages;
    bool copyFailed = false;
    bool dataLost = false;   // a page fell short, or data came before any page
    bool lostStream = false; // the record replies stopped coming
    int signal = 0;          // the signal that interrupted the job
    int finalResult = SANE_STATUS_GOOD;
    long long total = 0;
    bool removed = true; // every spool file is gone
    long long pageSize = -1; // the size of the page being received, -1: not known
};

// The size of an uncompressed page, once its first data shows it is one.
long long knownPageSize(const ScanPlan& plan, const PageFile& page) {
    if (plan.compressed) return -1;
    uint8_t head[3] = {};
    std::ifstream in(page.spool, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() == sizeof head && zarv::client::looksLikeJpeg(head, sizeof head)) return -1;
    return static_cast<long long>(rawPageSize(plan.shape));
}

// Pages that received data.
long pagesWithData(const JobState& js) {
    return std::count_if(js.pages.begin(), js.pages.end(),
                         [](const PageFile& p) { return p.expected > 0 || p.incomplete; });
}

// The start; an exit status when the job did not start.
std::optional<int> startJob(const Options& o, Job& job, JobState& js, json& doc) {
    if (int sig = JobSignals::pending()) {
        job.finish();
        return fail(kExitSignalBase + sig, "interrupted before the scan started");
    }
    auto start = job.start(js.base);
    if (!start) return transportFailure("scan start", start.error());
    doc["job"] = js.base;
    if (*start == SANE_STATUS_GOOD) {
        if (!o.json) std::cout << "job " << js.base << "\n";
        return std::nullopt;
    }
    job.finish();
    if (o.json) {
        doc["start"] = statusJson(*start);
        printJson(doc);
    }
    return fail(kExitStatus, "scan start: " + statusText(*start));
}

// One record reply: pages begun, bytes announced, data lost.
void takeRecord(const Options& o, const ScanPlan& plan, const JobRecord& rec, const PageNames& names,
                Progress& progress, JobState& js) {
    // A page begin opens the page's spool file, whatever its result, unless
    // the file could not be created; a network job's first record is such a
    // begin and may carry the page's first data.
    if (rec.beginsPage() && rec.result != SANE_STATUS_ACCESS_DENIED) {
        // The previous page's file is complete now.
        if (!js.pages.empty()) {
            progress.clear();
            js.copyFailed |=
                !copyPage(js.pages.back(), names, static_cast<int>(js.pages.size()), plan.shape, o.json);
        }
        js.pageSize = -1;
        PageFile page;
        page.spool = zarv::client::spoolPath(js.base, rec.fileIndex);
        js.pages.push_back(page);
    }
    if (zarv::client::recordFellShort(rec)) {
        js.dataLost = true;
        if (!js.pages.empty())
            js.pages.back().incomplete = true;
        else
            std::cerr << "zarvscan: page data before the first page was lost\n";
    } else if (rec.result == SANE_STATUS_GOOD && rec.dataSize > 0 && !js.pages.empty()) {
        if (js.pages.back().expected == 0 && progress.on()) js.pageSize = knownPageSize(plan, js.pages.back());
        js.pages.back().expected += rec.dataSize;
        js.total += rec.dataSize;
    }
    if (!js.pages.empty()) progress.show(js.pages.size(), js.pages.back().expected, js.pageSize, js.total);
}

// Reads the record replies up to the one that ends the job, a signal, or a
// reply that does not come.
void followRecords(const Options& o, const ScanPlan& plan, Job& job, zarv::client::JobStream& stream,
                   const PageNames& names, JobState& js) {
    Progress progress(!o.json && ::isatty(STDOUT_FILENO) == 1);
    zarv::client::Watch watch;
    watch.stop = [] { return JobSignals::pending() != 0; };
    for (;;) {
        auto rec = stream.next(job.client().timeouts().record, watch);
        if (!rec && rec.error().code == zarv::client::ErrorCode::Stopped) break;
        if (!rec) {
            progress.clear();
            bool silent = rec.error().code == zarv::client::ErrorCode::Timeout && rec.error().received == 0;
            std::cerr << "zarvscan: record reply: " << (silent ? "none within the wait" : describe(rec.error()))
                      << "\n";
            js.lostStream = true;
            break;
        }
        takeRecord(o, plan, *rec, names, progress, js);
        if (zarv::client::recordEndsJob(*rec)) {
            js.finalResult = rec->result;
            break;
        }
    }
    progress.clear();
    js.signal = JobSignals::pending();
}

// Aborts a job that did not end by itself, or copies its last page; then
// removes the spool files and finishes the job.
void finishJob(const Options& o, const ScanPlan& plan, Job& job, zarv::client::JobStream& stream,
               const PageNames& names, JobState& js, json& doc) {
    if (js.signal || js.lostStream) {
        auto sent = job.sendAbort(js.base);
        auto a = sent ? stream.drainAbort() : zarv::client::Result<zarv::client::AbortOf<JobRecord>>(sent.error());
        if (js.signal) {
            std::cerr << "zarvscan: interrupted: scan aborted, "
                      << (a ? "the daemon answered " + statusText(a->result) : "no answer: " + describe(a.error()))
                      << "; the job's spool files are removed\n";
        }
        doc["aborted"] = a ? statusJson(a->result) : json(nullptr);
    } else if (!js.pages.empty()) {
        js.copyFailed |= !copyPage(js.pages.back(), names, static_cast<int>(js.pages.size()), plan.shape, o.json);
    }
    std::vector<std::string> spools;
    for (auto& p : js.pages) spools.push_back(p.spool);
    js.removed = job.removeSpools(spools);
    job.finish();
}

void report(const Options& o, Job& job, const PageNames& names, const JobState& js, json& doc) {
    bool stopped = js.signal || js.lostStream;
    if (o.json) {
        doc["scanner"] = job.describeJson();
        doc.update(statusJson(stopped ? SANE_STATUS_CANCELLED : js.finalResult));
        if (js.signal) doc["interrupted"] = true;
        doc["spoolsRemoved"] = js.removed;
        doc["pages"] = json::array();
        for (size_t i = 0; i < js.pages.size(); ++i) {
            const PageFile& pf = js.pages[i];
            json p = {{"number", i + 1}, {"spool", pf.spool}, {"bytes", pf.bytes}, {"incomplete", pf.incomplete}};
            p["file"] = pf.bytes >= 0 ? json(pf.out.string()) : json(nullptr);
            if (pf.bytes >= 0) {
                p["format"] = pf.kind == PageKind::Jpeg ? "jpeg" : pf.kind == PageKind::Pnm ? "pnm" : "raw";
                if (pf.kind != PageKind::Jpeg) p["rows"] = pf.rows;
            }
            doc["pages"].push_back(p);
        }
        printJson(doc);
        return;
    }
    if (stopped) return;
    auto incomplete = std::count_if(js.pages.begin(), js.pages.end(), [](const PageFile& p) { return p.incomplete; });
    auto copied = std::count_if(js.pages.begin(), js.pages.end(), [](const PageFile& p) { return p.bytes >= 0; });
    std::cout << "scan end: " << statusText(js.finalResult) << ", " << copied << " page(s) in "
              << (names.directory().empty() ? std::filesystem::path(".") : names.directory()).string();
    if (incomplete > 0) std::cout << ", " << incomplete << " of them incomplete";
    std::cout << "\n";
}

int exitCode(const ScanPlan& plan, const Job& job, const JobState& js) {
    if (js.signal) return kExitSignalBase + js.signal;
    if (js.lostStream) return kExitDaemon;
    if (js.copyFailed) return kExitOutput;
    if (js.finalResult != SANE_STATUS_EOF) return fail(kExitStatus, "scan: the job ended with " + statusText(js.finalResult));
    // A job that ends well without a page: the feeder had no sheet, or the
    // scanner sent nothing.
    if (pagesWithData(js) == 0 && plan.feeder) return fail(kExitNoDocs, "scan: the feeder is empty: no sheet was scanned");
    if (pagesWithData(js) == 0) return fail(kExitStatus, "scan: the scanner sent no page");
    if (js.dataLost || job.finishFailed() || !js.removed) return kExitStatus;
    return kExitOk;
}

} // namespace

int runJob(const Options& o, Job& job, const PageNames& names, const ScanPlan& plan) {
    json doc = {{"scanner", job.describeJson()}};
    if (!o.json) std::cout << "scanner " << job.describeText() << "\n";
    JobState js;
    if (auto failed = startJob(o, job, js, doc)) return *failed;
    zarv::client::JobStream stream(job.client(), job.kind());
    followRecords(o, plan, job, stream, names, js);
    finishJob(o, plan, job, stream, names, js, doc);
    report(o, job, names, js, doc);
    return exitCode(plan, job, js);
}

} // namespace zarvscan
