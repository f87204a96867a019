/*
 * The eSCL resources of a scanner: its capabilities and status, starting a
 * job from a ScanSettings document, a job's image info and combined PDF.
 *
 * A start is checked against what the scanner offers before the scanner is
 * taken, so a bad request never waits for a busy scanner; one start at a
 * time runs on a scanner past that point.
 */
#include "resources.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace zarv::escl {

using namespace std::chrono_literals;

namespace {

const std::vector<int> kPlatenResolutions = {75, 100, 150, 200, 300, 600, 1200};
const std::vector<int> kFeederResolutions = {75, 100, 150, 200, 300, 600};
// The bed: 215.9 mm by 297 mm in three-hundredths of an inch.
constexpr int kBedWidth = 2550, kBedHeight = 3508;
constexpr int kMinSize = 16;             // the smallest region side
constexpr milliseconds kBusyGrace{2000}; // a start waits this long for a finishing job
constexpr milliseconds kBusyPoll{20};

int toPixels(int units, int dpi)
{
    return static_cast<int>((static_cast<long long>(units) * dpi + 150) / kUnitsPerInch);
}

} // namespace

Reply capabilities(ScannerEntry& e, const std::string& host)
{
    // A free scanner is asked afresh whether its feeder scans both sides.
    if (scannerFree(e)) {
        ScannerId now = withDuplexAsked(e.id);
        if (now.duplexKnown)
            e.duplex = now.duplex;
    }
    Offer o;
    o.makeAndModel = e.id.make + " " + e.id.model;
    o.serial = e.id.usb ? e.id.serial : e.id.address;
    o.uuid = e.uuid;
    if (!host.empty())
        o.adminUri = "http://" + host + "/";
    o.maxWidth = kBedWidth;
    o.maxHeight = kBedHeight;
    o.platenResolutions = kPlatenResolutions;
    o.feederResolutions = kFeederResolutions;
    o.feeder = true;
    o.duplex = e.duplex;
    return xml(capabilitiesXml(o));
}

Reply scannerStatus(ScannerEntry& e)
{
    // The feeder is asked for only while the scanner is free; a busy one
    // shows what was seen last.
    bool busy = !scannerFree(e);
    Feeder f = e.lastFeeder;
    if (!busy) {
        f = feederState(e.id);
        std::lock_guard<std::mutex> lock(e.mu);
        e.lastFeeder = f;
    }
    std::vector<std::shared_ptr<Job>> all;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        if (e.current)
            all.push_back(e.current);
        all.insert(all.end(), e.done.begin(), e.done.end());
    }
    std::vector<JobReport> jobs;
    for (const auto& j : all) {
        std::lock_guard<std::mutex> lock(j->mu);
        finishIfDone(*j);
        JobReport r;
        r.uri = j->uri;
        r.uuid = j->uuid;
        r.ageSeconds = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - j->created).count());
        r.imagesCompleted = static_cast<int>(j->nextDoc);
        r.imagesToTransfer = static_cast<int>(j->pages.size() - std::min(j->nextDoc, j->pages.size()));
        r.state = jobStateName(j->state);
        r.reason = j->reason;
        jobs.push_back(r);
    }
    return xml(statusXml(busy, adfName(f), jobs));
}

namespace {

// Why the scanner cannot scan as asked, or nothing; a region left open
// reaches to the edge of the bed.
std::optional<Reply> checkRequest(ScanRequest& req, const ScannerEntry& e)
{
    bool feeder = req.source == Source::Feeder;
    const auto& resList = feeder ? kFeederResolutions : kPlatenResolutions;
    if (req.xResolution != req.yResolution ||
        std::find(resList.begin(), resList.end(), req.xResolution) == resList.end())
        return plain(409, "unsupported resolution");
    if (req.width == 0)
        req.width = kBedWidth - req.x;
    if (req.height == 0)
        req.height = kBedHeight - req.y;
    if (req.x < 0 || req.y < 0 || req.width < kMinSize || req.height < kMinSize ||
        req.x + req.width > kBedWidth || req.y + req.height > kBedHeight)
        return plain(409, "scan region outside the input");
    if (req.duplex && (!feeder || !e.duplex))
        return plain(409, "duplex is for the feeder of a duplex scanner");
    return std::nullopt;
}

// Takes the scanner for a new job, or says why it cannot be had. Under the
// scanner's start mutex.
std::optional<Reply> claim(ScannerEntry& e, bool feeder)
{
    // A job whose last page is just going out frees the scanner a moment later.
    auto until = Clock::now() + kBusyGrace;
    while (!scannerFree(e) && Clock::now() < until)
        std::this_thread::sleep_for(kBusyPoll);
    if (!scannerFree(e))
        return plain(503, "the scanner is busy");
    retire(e);
    if (!feeder)
        return std::nullopt;
    Feeder f = feederState(e.id);
    {
        std::lock_guard<std::mutex> lock(e.mu);
        e.lastFeeder = f;
    }
    if (f == Feeder::Empty)
        return plain(409, "the feeder is empty");
    if (f == Feeder::Jammed)
        return plain(409, "the feeder is jammed");
    return std::nullopt;
}

JobSettings settingsFor(const ScanRequest& req)
{
    JobSettings js;
    js.bitDepth = req.mode == ColorMode::BlackAndWhite1 ? 1 : req.mode == ColorMode::Grayscale8 ? 8 : 24;
    js.jpeg = req.mode != ColorMode::BlackAndWhite1 && req.format != Format::Png;
    js.resolution = static_cast<unsigned>(req.xResolution);
    js.x = static_cast<unsigned>(toPixels(req.x, req.xResolution));
    js.y = static_cast<unsigned>(toPixels(req.y, req.yResolution));
    js.width = static_cast<unsigned>(toPixels(req.width, req.xResolution));
    js.height = static_cast<unsigned>(toPixels(req.height, req.yResolution));
    js.feeder = req.source == Source::Feeder;
    return js;
}

// The answer to a daemon that would not start the job.
Reply refusal(int status)
{
    if (status == kBusy)
        return plain(503, "the scanner is busy");
    if (status == kNoDocs)
        return plain(409, "the feeder is empty");
    if (status == kJammed)
        return plain(409, "the feeder is jammed");
    return plain(500, "the scan could not start (status " + std::to_string(status) + ")");
}

} // namespace

Reply startJob(ScannerEntry& e, const Request& rq, bool keepForPdf)
{
    auto parsed = parseScanSettings(rq.body);
    if (auto* why = std::get_if<std::string>(&parsed))
        return plain(400, *why);
    ScanRequest req = std::get<ScanRequest>(parsed);
    if (auto no = checkRequest(req, e))
        return *no;

    std::lock_guard<std::mutex> startLock(e.startMu);
    if (auto no = claim(e, req.source == Source::Feeder))
        return *no;
    JobSettings js = settingsFor(req);
    // What the scanner said last, should it not answer at the start.
    ScannerId id = e.id;
    id.duplex = e.duplex;
    auto started = DaemonJob::start(id, js);
    if (auto* st = std::get_if<int>(&started))
        return refusal(*st);
    auto j = std::make_shared<Job>();
    j->uuid = newJobId();
    j->uri = e.root + "/ScanJobs/" + j->uuid;
    j->req = req;
    j->shape = PageShape{static_cast<int>(js.width), static_cast<int>(js.height), req.xResolution, req.mode};
    // A combined PDF is made of the pages' JPEGs, which a PNG job has not.
    j->keepForPdf = keepForPdf && req.format != Format::Png;
    j->dj = std::move(std::get<std::unique_ptr<DaemonJob>>(started));
    if (js.feeder)
        e.duplex = j->dj->twoSided();
    // The daemon scans both sides of a duplex scanner's sheets: a one-sided
    // job leaves the backs out.
    j->dropBacks = j->dj->twoSided() && !req.duplex;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        e.current = j;
    }
    j->worker = std::thread([j] { runWorker(j); });
    Reply r{201, "", "", {}};
    auto host = rq.header("Host");
    r.extra.emplace_back("Location", (host ? "http://" + *host : std::string()) + j->uri);
    return r;
}

Reply imageInfo(const std::shared_ptr<Job>& j)
{
    std::lock_guard<std::mutex> lock(j->mu);
    return xml(imageInfoXml(j->lastImage));
}

Reply combinedPdf(const std::shared_ptr<Job>& j)
{
    std::vector<const PdfPage*> pages;
    std::lock_guard<std::mutex> lock(j->mu);
    for (const auto& p : j->kept)
        pages.push_back(&p);
    if (pages.empty())
        return plain(404, "no pages kept for a PDF");
    auto pdf = makePdf(pages);
    if (pdf.empty())
        return plain(500, "the PDF could not be made");
    return Reply{200, "application/pdf", std::string(pdf.begin(), pdf.end()), {}};
}

} // namespace zarv::escl
