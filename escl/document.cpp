/*
 * A job's NextDocument: the next page goes out, converted, as its bytes
 * reach the daemon's spool file, so a client gets the first bytes of a
 * page while the scanner is still on it.
 *
 * The worker announces how many bytes went to the file; the daemon writes
 * through a buffer, so announced bytes may come into the file a little
 * later, and after the page's end they are waited for a bounded time.
 */
#include "resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace zarv::escl {

namespace {

constexpr milliseconds kPageWait{150000}; // the next page of a running job, or its next bytes
constexpr milliseconds kFileSettle{5000}; // bytes announced but not yet in the spool file
constexpr milliseconds kSettlePoll{10};
constexpr size_t kMaxKeptPages = 200; // pages kept for a job's combined PDF
constexpr size_t kReadBlock = 65536;

// Takes the job's next page for streaming: 0, or the status to answer
// with (503: none yet, 404: no more).
int takePage(Job& j, Page& page)
{
    std::unique_lock<std::mutex> lock(j.mu);
    j.lastFetch = Clock::now();
    bool ready = j.cv.wait_for(lock, kPageWait,
                               [&] { return j.nextDoc < j.pages.size() || j.daemonEnded || j.cancel; });
    if (!ready)
        return 503;
    if (j.cancel || j.nextDoc >= j.pages.size() || j.state == JobState::Canceled) {
        finishIfDone(j);
        return 404;
    }
    page = j.pages[j.nextDoc++];
    ++j.streaming;
    return 0;
}

// What the worker has announced of a page so far.
struct Progress {
    long long announced = 0;
    bool ended = false, cancelled = false;
};

// Waits a slice for more of the page than `taken`, its end or a cancel.
Progress waitProgress(Job& j, int index, long long taken)
{
    std::unique_lock<std::mutex> lock(j.mu);
    j.cv.wait_for(lock, kRecordSlice, [&] {
        Page* p = pageOf(j, index);
        return j.cancel || (p && (p->announced > taken || p->ended));
    });
    Page* p = pageOf(j, index);
    j.lastFetch = Clock::now();
    return Progress{p ? p->announced : taken, !p || p->ended, j.cancel};
}

// Feeds the page's spool file to the converter until the page ends; false
// when the client is gone or the job was cancelled.
bool pump(Job& j, int index, const std::string& path, PageConverter& conv)
{
    int file = -1;
    long long taken = 0;
    std::vector<uint8_t> buf(kReadBlock);
    auto settleUntil = Clock::time_point::max();
    bool ok = true;
    while (ok) {
        Progress p = waitProgress(j, index, taken);
        if (p.cancelled) {
            ok = false;
            break;
        }
        if (p.announced > taken) {
            if (file < 0)
                file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            size_t want = static_cast<size_t>(std::min<long long>(p.announced - taken, kReadBlock));
            ssize_t n = file < 0 ? 0 : ::read(file, buf.data(), want);
            if (n > 0) {
                taken += n;
                ok = conv.feed(buf.data(), static_cast<size_t>(n));
                settleUntil = Clock::time_point::max();
                continue;
            }
            if (!p.ended)
                continue;
            if (settleUntil == Clock::time_point::max())
                settleUntil = Clock::now() + kFileSettle;
            if (Clock::now() < settleUntil) {
                std::this_thread::sleep_for(kSettlePoll);
                continue;
            }
        }
        if (p.ended)
            break;
    }
    if (file >= 0)
        ::close(file);
    return ok;
}

// The page has gone out (or failed): the job counts it delivered.
void pageDone(Job& j, int index, bool ok, const PageConverter& conv)
{
    std::lock_guard<std::mutex> lock(j.mu);
    if (Page* p = pageOf(j, index))
        p->delivered = true;
    --j.streaming;
    j.lastImage = ImageInfo{j.uri, j.shape.width, j.shape.height, bytesPerLine(j.shape)};
    if (ok && j.keepForPdf && j.kept.size() < kMaxKeptPages)
        j.kept.push_back(PdfPage{conv.jpeg(), j.shape.width, j.shape.height, j.shape.dpi});
    finishIfDone(j);
    j.cv.notify_all();
}

} // namespace

bool nextDocument(int fd, const std::shared_ptr<Job>& j, bool keepAlive, const Limits& limits)
{
    Page page;
    if (int status = takePage(*j, page))
        return respond(fd, status, "text/plain", status == 503 ? "no page yet\n" : "no more pages\n",
                       keepAlive, limits.writeTimeout);
    std::string path = j->dj->spoolPath(page.index);
    std::string head = responseHead(200, formatMime(j->req.format), -1, keepAlive);
    bool ok = writeAll(fd, head, limits.writeTimeout);
    ChunkedWriter out(fd, limits.writeTimeout);
    PageConverter conv(j->shape, j->req.format, [&](const uint8_t* d, size_t n) { return out.write(d, n); });
    conv.keepJpeg(j->keepForPdf);
    if (ok)
        ok = pump(*j, page.index, path, conv);
    if (ok)
        ok = conv.finish();
    // The page is done with before its last chunk goes out: a client that
    // asks again at once must find the job as it will be.
    j->dj->deleteFile(path);
    pageDone(*j, page.index, ok, conv);
    return ok && out.finish();
}

} // namespace zarv::escl
