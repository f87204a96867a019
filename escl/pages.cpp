#include "pages.h"

#include <algorithm>
#include <cstring>

#include <hpdf.h>

#include "encoders.h"
#include "jpegstream.h"
#include "spoolfile.h"

namespace zarv::escl {

namespace {

constexpr size_t kPdfBlock = 65536; // what goes to the Output at a time

// libharu calls this on an error and then still returns a null handle or a status, so makePdf()
// checks those and the handler has nothing to do.
void pdfError(HPDF_STATUS, HPDF_STATUS, void*) {}

// A page's JPEG as libharu is to take it, wherever its bytes are kept.
struct PdfImage {
    const uint8_t* data;
    size_t size;
    int width, height, dpi;
};

// One page showing the image at the scanned area's size; false when libharu
// refused it.
bool addPdfPage(HPDF_Doc pdf, const PdfImage& p)
{
    HPDF_Image img = HPDF_LoadJpegImageFromMem(pdf, p.data, static_cast<HPDF_UINT>(p.size));
    HPDF_Page page = img ? HPDF_AddPage(pdf) : nullptr;
    if (!page)
        return false;
    // Points are 1/72 inch: the page is the scanned area's size.
    HPDF_REAL w = static_cast<HPDF_REAL>(p.width) * 72.0f / static_cast<HPDF_REAL>(p.dpi);
    HPDF_REAL h = static_cast<HPDF_REAL>(p.height) * 72.0f / static_cast<HPDF_REAL>(p.dpi);
    HPDF_Page_SetWidth(page, w);
    HPDF_Page_SetHeight(page, h);
    return HPDF_Page_DrawImage(page, img, 0, 0, w, h) == HPDF_OK;
}

// The saved document, block by block: libharu holds it whole in its stream,
// so no second copy is made of it on the way out.
bool sendPdf(HPDF_Doc pdf, const Output& out)
{
    HPDF_UINT32 left = HPDF_GetStreamSize(pdf);
    if (left == 0 || HPDF_ResetStream(pdf) != HPDF_OK)
        return false;
    std::vector<uint8_t> block(kPdfBlock);
    while (left > 0) {
        HPDF_UINT32 len = std::min<HPDF_UINT32>(left, static_cast<HPDF_UINT32>(block.size()));
        HPDF_STATUS st = HPDF_ReadFromStream(pdf, block.data(), &len);
        if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || len == 0 || len > left || !out(block.data(), len))
            return false;
        left -= len;
    }
    return true;
}

// A PDF of the pages to `out`. libharu copies each image as it loads it;
// `loaded` runs once all are in, so a caller may let its own copies go
// before the document is saved. False when libharu failed or `out` did.
bool writePdf(const std::vector<PdfImage>& pages, const Output& out, const std::function<void()>& loaded = {})
{
    HPDF_Doc pdf = HPDF_New(pdfError, nullptr);
    if (!pdf)
        return false;
    bool ok = !pages.empty();
    for (const PdfImage& p : pages)
        ok = ok && addPdfPage(pdf, p);
    if (ok && loaded)
        loaded();
    ok = ok && HPDF_SaveToStream(pdf) == HPDF_OK && sendPdf(pdf, out);
    HPDF_Free(pdf);
    return ok;
}

} // namespace

// Black and white is packed eight pixels to a byte and rounded up: 10 pixels take (10 + 7) / 8 = 2
// bytes. A mode outside the enum counts as RGB.
int bytesPerLine(const PageShape& s)
{
    switch (s.mode) {
    case ColorMode::BlackAndWhite1:
        return (s.width + 7) / 8;
    case ColorMode::Grayscale8:
        return s.width;
    case ColorMode::Rgb24:
        return s.width * 3;
    }
    return s.width * 3;
}

std::vector<uint8_t> makePdf(const std::vector<const PdfPage*>& pages)
{
    std::vector<PdfImage> images;
    for (const PdfPage* p : pages)
        images.push_back(PdfImage{p->jpeg.data(), p->jpeg.size(), p->width, p->height, p->dpi});
    std::vector<uint8_t> out;
    bool ok = writePdf(images, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    if (!ok)
        out.clear();
    return out;
}

struct PageConverter::Impl {
    PageShape shape;
    Format format;
    Output out;
    // Starts as Unknown, is set once by decide() and stays so for the rest of the page.
    enum Kind { Unknown, Raw, Jpeg, Through } kind = Unknown;
    // All bytes seen while kind is Unknown. They are kept even after the decoder got them, because
    // the Through route must send them unchanged.
    std::vector<uint8_t> head;
    std::unique_ptr<zarv::sane::JpegStream> dec;
    std::unique_ptr<LineEncoder> enc;
    std::vector<uint8_t> jpegBytes; // the page's JPEG, for a PDF or when kept
    bool keep = false;
    bool ok = true;
    // Lines handed to the encoder so far; never more than shape.height.
    int linesOut = 0;
    std::vector<uint8_t> rawLine, outLine, decoded;
    // Set when decide() has already pulled the first line into decoded; drainDecoder() must use
    // that line before asking for another.
    bool haveDecoded = false;

    bool emit(const uint8_t* d, size_t n)
    {
        // Gathers a copy on the way out. The PDF route fills jpegBytes elsewhere, so keep has no
        // effect there.
        if (keep && format == Format::Jpeg)
            jpegBytes.insert(jpegBytes.end(), d, d + n);
        return format == Format::Pdf ? true : out(d, n);
    }

    void makeEncoder()
    {
        // A PDF page's image is a JPEG gathered for it.
        Output sink = [this](const uint8_t* d, size_t n) {
            if (format == Format::Pdf) {
                jpegBytes.insert(jpegBytes.end(), d, d + n);
                return true;
            }
            return emit(d, n);
        };
        // The sink holds this; that stays valid because Impl lives on the heap and owns the
        // encoder. A PDF falls into the JPEG branch.
        if (format == Format::Png)
            enc = makePngEncoder(shape, sink);
        else
            enc = makeJpegEncoder(shape, sink);
    }

    // One line of the output layout from a line of `comps` components
    // (0: packed bits, set bit black) and `width` pixels; cut or padded white.
    void convert(const uint8_t* in, int width, int comps)
    {
        int w = shape.width;
        outLine.resize(static_cast<size_t>(bytesPerLine(shape)));
        // The common case: the line is already in the output's layout.
        int same = shape.mode == ColorMode::Rgb24 ? 3 : shape.mode == ColorMode::Grayscale8 ? 1 : -1;
        if (comps == same && width >= w) {
            std::memcpy(outLine.data(), in, outLine.size());
            return;
        }
        // Grey value of pixel x, 255 beyond the input's width. The weights add up to 1000 and 500
        // rounds: pure red gives (255 * 299 + 500) / 1000 = 76, which is below 128 and so turns
        // black in 1-bit output.
        auto grey = [&](int x) -> int {
            if (x >= width)
                return 255;
            if (comps == 0)
                return (in[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
            const uint8_t* px = in + static_cast<size_t>(x) * comps;
            return comps == 1 ? px[0] : (px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000;
        };
        outLine.assign(static_cast<size_t>(bytesPerLine(shape)), 0);
        for (int x = 0; x < w; ++x) {
            switch (shape.mode) {
            case ColorMode::BlackAndWhite1:
                if (grey(x) < 128)
                    outLine[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
                break;
            case ColorMode::Grayscale8:
                outLine[static_cast<size_t>(x)] = static_cast<uint8_t>(grey(x));
                break;
            case ColorMode::Rgb24:
                for (int k = 0; k < 3; ++k)
                    outLine[static_cast<size_t>(x) * 3 + k] = comps == 3 && x < width
                                                                  ? in[static_cast<size_t>(x) * 3 + k]
                                                                  : static_cast<uint8_t>(grey(x));
                break;
            }
        }
    }

    bool putLine()
    {
        // Surplus lines are dropped but count as success, so a page longer than asked does not
        // fail.
        if (linesOut >= shape.height)
            return true;
        ++linesOut;
        return enc->line(outLine.data());
    }

    int rawComps() const
    {
        return shape.mode == ColorMode::BlackAndWhite1 ? 0 : shape.mode == ColorMode::Grayscale8 ? 1 : 3;
    }

    // Pieces need not end at a line's end: rawLine carries the rest to the next call. With 100
    // bytes a line, a piece of 250 gives two lines and leaves 50 waiting. Bytes after the last
    // wanted line are ignored.
    bool takeRaw(const uint8_t* d, size_t n)
    {
        size_t bpl = static_cast<size_t>(bytesPerLine(shape));
        while (n > 0 && linesOut < shape.height) {
            size_t k = std::min(n, bpl - rawLine.size());
            rawLine.insert(rawLine.end(), d, d + k);
            d += k;
            n -= k;
            if (rawLine.size() == bpl) {
                convert(rawLine.data(), shape.width, rawComps());
                rawLine.clear();
                if (!putLine())
                    return false;
            }
        }
        return true;
    }

    // Encodes the lines the decoder can give now. Running dry is no error here, as more bytes may
    // come; finish() fills what is still missing.
    bool drainDecoder()
    {
        std::vector<uint8_t> line;
        while (linesOut < shape.height) {
            if (haveDecoded) {
                line.swap(decoded);
                haveDecoded = false;
            } else if (!dec->nextLine(line)) {
                break;
            }
            convert(line.data(), dec->width(), dec->components());
            if (!putLine())
                return false;
        }
        return true;
    }

    // The first bytes decide how the page goes on.
    bool decide(bool last)
    {
        // Returning true while kind stays Unknown means "wait for more". When last is set there is
        // no more to wait for, so the choice is made on what is there.
        if (head.size() < 3 && !last)
            return true;
        if (!zarv::client::looksLikeJpeg(head.data(), head.size())) {
            kind = Raw;
            makeEncoder();
            std::vector<uint8_t> h;
            h.swap(head);
            return takeRaw(h.data(), h.size());
        }
        // A new decoder gets everything gathered so far; from then on feed() hands it each new
        // piece, so no byte goes in twice.
        if (!dec) {
            dec = std::make_unique<zarv::sane::JpegStream>();
            dec->feed(head.data(), head.size());
        }
        if (last)
            dec->finish();
        // Asking for a line is also what brings the header in; a line that comes with it is saved
        // for drainDecoder().
        haveDecoded = dec->nextLine(decoded);
        if (!dec->headerRead() && !dec->failed() && !last)
            return true; // the header is not all there yet
        int comps = shape.mode == ColorMode::Rgb24 ? 3 : 1;
        // The height must match too, since bytes passed on unchanged cannot be cut or padded.
        // Black and white needs thresholding and so never passes.
        bool same = dec->headerRead() && dec->width() == shape.width && dec->height() == shape.height &&
                    dec->components() == comps && shape.mode != ColorMode::BlackAndWhite1;
        if (same && format != Format::Png) {
            kind = Through;
            dec.reset();
            std::vector<uint8_t> h;
            h.swap(head);
            if (format == Format::Pdf) {
                jpegBytes = std::move(h);
                return true;
            }
            return emit(h.data(), h.size());
        }
        kind = Jpeg;
        // The decoder already holds these bytes, so the copy can go.
        head.clear();
        makeEncoder();
        return drainDecoder();
    }
};

PageConverter::PageConverter(const PageShape& shape, Format format, Output out) : d_(std::make_unique<Impl>())
{
    d_->shape = shape;
    d_->format = format;
    d_->out = std::move(out);
}

PageConverter::~PageConverter() = default;

// Call it before the first feed(): bytes sent out earlier are not gathered afterwards. With PNG
// output jpeg() stays empty either way.
void PageConverter::keepJpeg(bool on)
{
    d_->keep = on;
}
const std::vector<uint8_t>& PageConverter::jpeg() const
{
    return d_->jpegBytes;
}
// Stays false until enough bytes have come for decide() to choose.
bool PageConverter::passedThrough() const
{
    return d_->kind == Impl::Through;
}

bool PageConverter::feed(const uint8_t* data, size_t n)
{
    Impl& d = *d_;
    if (!d.ok || n == 0)
        return d.ok;
    switch (d.kind) {
    case Impl::Unknown:
        d.head.insert(d.head.end(), data, data + n);
        // A decoder exists here only if an earlier call found a JPEG whose header was still
        // incomplete.
        if (d.dec)
            d.dec->feed(data, n);
        d.ok = d.decide(false);
        break;
    case Impl::Raw:
        d.ok = d.takeRaw(data, n);
        break;
    case Impl::Jpeg:
        d.dec->feed(data, n);
        d.ok = d.drainDecoder();
        break;
    case Impl::Through:
        if (d.format == Format::Pdf)
            d.jpegBytes.insert(d.jpegBytes.end(), data, data + n);
        else
            d.ok = d.emit(data, n);
        break;
    }
    return d.ok;
}

bool PageConverter::finish()
{
    Impl& d = *d_;
    if (!d.ok)
        return false;
    if (d.kind == Impl::Unknown)
        d.ok = d.decide(true);
    if (d.ok && d.kind == Impl::Jpeg) {
        d.dec->finish();
        d.ok = d.drainDecoder();
    }
    if (d.ok && (d.kind == Impl::Raw || d.kind == Impl::Jpeg)) {
        // A page that ended short is filled with white to its size.
        d.convert(nullptr, 0, 1);
        while (d.ok && d.linesOut < d.shape.height)
            d.ok = d.putLine();
        d.ok = d.ok && d.enc->end();
    }
    if (d.ok && d.format == Format::Pdf) {
        // The page's JPEG goes once libharu has its copy, unless it is kept.
        PdfImage p{d.jpegBytes.data(), d.jpegBytes.size(), d.shape.width, d.shape.height, d.shape.dpi};
        d.ok = writePdf({p}, d.out, [&d] {
            if (!d.keep)
                std::vector<uint8_t>().swap(d.jpegBytes);
        });
    }
    return d.ok;
}

} // namespace zarv::escl
