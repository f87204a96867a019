/*
 * The page: the bytes the record replies announced, read from the page's
 * spool file as they come, turned into the front end's lines. A page is
 * taken by its content: JPEG (decoded on the way) or raw lines as asked
 * for. Whatever the scanner sends, the front end gets the page it was told
 * of: lines are cut or padded to its width, a short page is filled with
 * white, and a JPEG page claiming more than the scan asked for is refused.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend.h"

namespace zarv::sane {

namespace {

// Reads what the record replies announced and the page's file holds.
// Returns the bytes read (0: nothing new), -1 on a read error.
long long pullSpool(Scanner& s, std::vector<uint8_t>& into)
{
    Page& p = s.page;
    long long want = p.announced - p.taken;
    if (want <= 0)
        return 0;
    if (p.fd < 0) {
        p.fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.fd < 0) {
            dbg(1, "cannot open %s: %s", p.path.c_str(), std::strerror(errno));
            return -1;
        }
    }
    size_t n = static_cast<size_t>(std::min<long long>(want, 1 << 20));
    size_t old = into.size();
    into.resize(old + n);
    ssize_t got = ::read(p.fd, into.data() + old, n);
    if (got < 0) {
        into.resize(old);
        dbg(1, "cannot read %s: %s", p.path.c_str(), std::strerror(errno));
        return -1;
    }
    into.resize(old + static_cast<size_t>(got));
    p.taken += got;
    if (got == 0) {
        // The reply said the bytes are there; the file says otherwise.
        dbg(1, "%s holds %lld of %lld announced bytes", p.path.c_str(), p.taken, p.announced);
        return -1;
    }
    return got;
}

long long pageBytes(const SANE_Parameters& p)
{
    return static_cast<long long>(p.bytes_per_line) * p.lines;
}

// One decoded line in the front end's format, cut or padded to its width.
void convertLine(const std::vector<uint8_t>& in, int inWidth, int comps, const SANE_Parameters& p,
                 std::vector<uint8_t>& out)
{
    int w = p.pixels_per_line;
    auto grey = [&](int x) -> int {
        if (x >= inWidth)
            return 255;
        const uint8_t* px = &in[static_cast<size_t>(x) * comps];
        return comps == 1 ? px[0] : (px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000;
    };
    if (p.depth == 1) {
        size_t start = out.size();
        out.resize(start + static_cast<size_t>(p.bytes_per_line), 0);
        for (int x = 0; x < w; ++x)
            if (grey(x) < 128)
                out[start + static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    } else if (p.format == SANE_FRAME_GRAY) {
        for (int x = 0; x < w; ++x)
            out.push_back(static_cast<uint8_t>(grey(x)));
    } else {
        for (int x = 0; x < w; ++x) {
            if (x >= inWidth) {
                out.insert(out.end(), {255, 255, 255});
            } else if (comps == 1) {
                uint8_t g = in[static_cast<size_t>(x)];
                out.insert(out.end(), {g, g, g});
            } else {
                const uint8_t* px = &in[static_cast<size_t>(x) * 3];
                out.insert(out.end(), px, px + 3);
            }
        }
    }
}

void padPage(Scanner& s, long long produced)
{
    const SANE_Parameters& p = s.job.params;
    long long missing = pageBytes(p) - produced;
    if (missing <= 0)
        return;
    dbg(1, "page %d ended %lld bytes short; filled with white", s.page.index, missing);
    s.out.insert(s.out.end(), static_cast<size_t>(missing), p.depth == 1 ? 0x00 : 0xFF);
}

// A scanner may round a page's size up a little (to whole JPEG blocks, or
// its own steps); a page larger than this is refused.
long withMargin(int asked)
{
    return asked + asked / 16 + 32;
}

JpegLimits jpegLimits(const SANE_Parameters& p)
{
    JpegLimits l;
    l.maxWidth = withMargin(p.pixels_per_line);
    l.maxHeight = withMargin(p.lines);
    return l;
}

// Turns input bytes of the page into output lines.
void produce(Scanner& s, std::vector<uint8_t>& in)
{
    Page& p = s.page;
    const SANE_Parameters& par = s.job.params;
    if (p.kind == Page::Unknown) {
        p.head.insert(p.head.end(), in.begin(), in.end());
        in.clear();
        if (p.head.size() < 3 && !p.ended)
            return;
        p.kind = zarv::client::looksLikeJpeg(p.head.data(), p.head.size()) ? Page::Jpeg : Page::Raw;
        dbg(2, "page %d arrives %s", p.index, p.kind == Page::Jpeg ? "as JPEG" : "raw");
        if (p.kind == Page::Jpeg)
            p.jpeg = std::make_unique<JpegStream>(jpegLimits(par));
        in.swap(p.head);
    }
    if (p.kind == Page::Raw) {
        long long room = pageBytes(par) - p.rawDelivered;
        size_t n = static_cast<size_t>(std::clamp<long long>(room, 0, static_cast<long long>(in.size())));
        s.out.insert(s.out.end(), in.begin(), in.begin() + static_cast<long>(n));
        p.rawDelivered += static_cast<long long>(n);
        in.clear();
        if (p.ended && p.announced == p.taken)
            padPage(s, p.rawDelivered), p.rawDelivered = pageBytes(par);
        return;
    }
    JpegStream& j = *p.jpeg;
    j.feed(in.data(), in.size());
    in.clear();
    if (p.ended && p.announced == p.taken)
        j.finish(); // a truncated image ends where its data ends
    std::vector<uint8_t> line;
    while (p.linesOut < par.lines && j.nextLine(line)) {
        convertLine(line, j.width(), j.components(), par, s.out);
        ++p.linesOut;
    }
    if (j.failed())
        dbg(1, "page %d: JPEG decoding stopped: %s", p.index, j.error().c_str());
    if (j.refused()) {
        s.pageStatus = SANE_STATUS_IO_ERROR; // not a short page to fill with white
        return;
    }
    if (j.done() && p.linesOut < par.lines) {
        padPage(s, static_cast<long long>(p.linesOut) * par.bytes_per_line);
        p.linesOut = par.lines;
    }
}

bool pageComplete(const Scanner& s)
{
    const Page& p = s.page;
    if (p.kind == Page::Raw)
        return p.rawDelivered >= pageBytes(s.job.params);
    if (p.kind == Page::Jpeg)
        return p.linesOut >= s.job.params.lines;
    return false;
}

// Nothing more will come and nothing came out: the page is short.
void padShortPage(Scanner& s)
{
    Page& p = s.page;
    if (!p.ended || p.announced != p.taken || !s.out.empty() || pageComplete(s) ||
        s.pageStatus != SANE_STATUS_GOOD)
        return;
    if (p.kind == Page::Unknown)
        p.kind = Page::Raw;
    padPage(s, p.kind == Page::Raw ? p.rawDelivered
                                   : static_cast<long long>(p.linesOut) * s.job.params.bytes_per_line);
    p.rawDelivered = pageBytes(s.job.params);
    p.linesOut = s.job.params.lines;
}

// Hands the front end what fits of the lines ready.
void handOver(Scanner& s, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len)
{
    size_t n = std::min(static_cast<size_t>(maxlen), s.out.size() - s.outPos);
    std::memcpy(buf, s.out.data() + s.outPos, n);
    s.outPos += n;
    *len = static_cast<SANE_Int>(n);
    if (s.outPos == s.out.size()) {
        s.out.clear();
        s.outPos = 0;
    }
}

} // namespace

SANE_Status readPage(Scanner& s, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len)
{
    std::vector<uint8_t> in;
    for (;;) {
        if (s.outPos < s.out.size()) {
            handOver(s, buf, maxlen, len);
            return SANE_STATUS_GOOD;
        }
        if (pageComplete(s))
            return endPage(s);
        if (s.pageStatus != SANE_STATUS_GOOD)
            return failPage(s, s.pageStatus);
        if (s.page.announced == s.page.taken && !s.page.ended) {
            SANE_Status st = awaitData(s);
            if (st == SANE_STATUS_CANCELLED)
                s.cancelled = true;
            if (st != SANE_STATUS_GOOD)
                return st;
            continue;
        }
        if (pullSpool(s, in) < 0)
            return failPage(s, SANE_STATUS_IO_ERROR);
        produce(s, in);
        padShortPage(s);
    }
}

} // namespace zarv::sane
