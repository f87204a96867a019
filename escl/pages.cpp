#include "pages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <hpdf.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "jpegstream.h"
#include "spoolfile.h"

namespace zarv::escl {

namespace {

constexpr int kJpegQuality = 85;
constexpr size_t kOutBlock = 65536;

// ---- line encoders ----

class LineEncoder {
public:
    virtual ~LineEncoder() = default;
    virtual bool line(const uint8_t* row) = 0; // one line in the output mode's layout
    virtual bool end() = 0;
};

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpegFail(j_common_ptr c)
{
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

// JPEG written in blocks to an Output as lines come.
class JpegEncoder : public LineEncoder {
public:
    JpegEncoder(const PageShape& s, Output out) : out_(std::move(out)), shape_(s)
    {
        c_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = jpegFail;
        block_.resize(kOutBlock);
        if (setjmp(err_.jump)) {
            ok_ = false;
            return;
        }
        jpeg_create_compress(&c_);
        created_ = true;
        dest_.init_destination = [](j_compress_ptr c) {
            auto* self = static_cast<JpegEncoder*>(c->client_data);
            self->dest_.next_output_byte = self->block_.data();
            self->dest_.free_in_buffer = self->block_.size();
        };
        dest_.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto* self = static_cast<JpegEncoder*>(c->client_data);
            if (!self->out_(self->block_.data(), self->block_.size()))
                self->ok_ = false;
            self->dest_.next_output_byte = self->block_.data();
            self->dest_.free_in_buffer = self->block_.size();
            return TRUE;
        };
        dest_.term_destination = [](j_compress_ptr c) {
            auto* self = static_cast<JpegEncoder*>(c->client_data);
            size_t n = self->block_.size() - self->dest_.free_in_buffer;
            if (n && !self->out_(self->block_.data(), n))
                self->ok_ = false;
        };
        c_.client_data = this;
        c_.dest = &dest_;
        c_.image_width = static_cast<JDIMENSION>(s.width);
        c_.image_height = static_cast<JDIMENSION>(s.height);
        bool colour = s.mode == ColorMode::Rgb24;
        c_.input_components = colour ? 3 : 1;
        c_.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&c_);
        jpeg_set_quality(&c_, kJpegQuality, TRUE);
        c_.density_unit = 1; // dots per inch
        c_.X_density = c_.Y_density = static_cast<UINT16>(s.dpi);
        jpeg_start_compress(&c_, TRUE);
        if (s.mode == ColorMode::BlackAndWhite1)
            grey_.resize(static_cast<size_t>(s.width));
    }
    ~JpegEncoder() override
    {
        if (created_)
            jpeg_destroy_compress(&c_);
    }
    bool line(const uint8_t* row) override
    {
        if (!ok_)
            return false;
        if (setjmp(err_.jump))
            return ok_ = false;
        const uint8_t* in = row;
        if (!grey_.empty()) { // black and white goes out as grey 0 and 255
            for (int x = 0; x < shape_.width; ++x)
                grey_[static_cast<size_t>(x)] = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
            in = grey_.data();
        }
        JSAMPROW r = const_cast<JSAMPROW>(in);
        jpeg_write_scanlines(&c_, &r, 1);
        return ok_;
    }
    bool end() override
    {
        if (!ok_)
            return false;
        if (setjmp(err_.jump))
            return ok_ = false;
        jpeg_finish_compress(&c_);
        return ok_;
    }

private:
    Output out_;
    PageShape shape_;
    jpeg_compress_struct c_{};
    JpegError err_{};
    jpeg_destination_mgr dest_{};
    std::vector<uint8_t> block_, grey_;
    bool ok_ = true, created_ = false;
};

// PNG written to an Output as lines come; black and white as 1-bit grey.
// The image data is stored while the client takes it fast, deflated at the
// fastest level once it does not (see kFastClient).
//
// libpng frames the file (header chunks, IDAT chunks, IEND) but the image
// data is deflated here on zlib: libpng deflates a page as one stream on one
// thread, and a colour page at 300 dpi takes longer to deflate that way than
// to arrive. Here the rows are cut into bands, each band deflated on its own
// by a few worker threads (a raw deflate stream ended by a sync flush, so the
// bands join into one zlib stream; the last band ends the stream), and the
// bands go out in order as they are done.
// The Adler-32 of the whole is joined from the bands'. At most a few bands
// are in flight, so memory does not grow with the page.
class PngEncoder : public LineEncoder {
public:
    PngEncoder(const PageShape& s, Output out) : out_(std::move(out)), shape_(s)
    {
        rowBytes_ = static_cast<size_t>(bytesPerLine(s));
        if (s.mode == ColorMode::BlackAndWhite1)
            bits_.resize(rowBytes_);
        // Bands of about 256 KiB of rows: big enough that a band's deflate
        // outweighs handing it over, small enough to spread a page out.
        bandRows_ = std::max<size_t>(1, (256 * 1024) / (rowBytes_ + 1));
        unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        workers_ = std::min(kMaxWorkers, cpus > 1 ? cpus - 1 : 1u);

        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            ok_ = false;
            return;
        }
        if (setjmp(png_jmpbuf(png_))) {
            ok_ = false;
            return;
        }
        png_set_write_fn(png_, this, onWrite, onFlush);
        int depth = s.mode == ColorMode::BlackAndWhite1 ? 1 : 8;
        int type = s.mode == ColorMode::Rgb24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), depth,
                     type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        auto ppm = static_cast<png_uint_32>(s.dpi / 0.0254 + 0.5);
        png_set_pHYs(png_, info_, ppm, ppm, PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        flushPending();
        band_ = std::make_shared<Band>();
        band_->in.reserve(bandRows_ * (rowBytes_ + 1));
    }
    ~PngEncoder() override
    {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_)
            t.join();
        png_destroy_write_struct(&png_, &info_);
    }
    bool line(const uint8_t* row) override
    {
        if (!ok_)
            return false;
        const uint8_t* in = row;
        if (!bits_.empty()) { // PNG's grey 0 is black; the page's set bit is black
            for (size_t i = 0; i < bits_.size(); ++i)
                bits_[i] = static_cast<uint8_t>(~row[i]);
            in = bits_.data();
        }
        band_->in.push_back(0); // filter: none
        band_->in.insert(band_->in.end(), in, in + rowBytes_);
        if (band_->in.size() >= bandRows_ * (rowBytes_ + 1)) {
            submit(false);
            emitDone(false);
        }
        return ok_;
    }
    bool end() override
    {
        if (!ok_)
            return false;
        submit(true); // the last band, perhaps empty, ends the stream
        emitDone(true);
        if (!ok_)
            return false;
        uint8_t adler[4];
        put32(adler, static_cast<uint32_t>(adler_));
        chunk("IDAT", adler, sizeof adler);
        chunk("IEND", nullptr, 0);
        return ok_;
    }

private:
    static constexpr unsigned kMaxWorkers = 4;
    // A client that takes the page at this many bytes a second or more (one
    // on this machine, or a fast link) gets it stored, as deflate's stored
    // blocks: compressing would cost it more time than the bytes saved. A
    // slower one gets deflate's fastest level from then on.
    static constexpr double kFastClient = 200e6;
    static constexpr size_t kJudgeAfter = 2 << 20;

    struct Band {
        std::vector<uint8_t> in, out;
        bool last = false, done = false, failed = false;
        int level = 0;
        uLong adler = 1;
        size_t length = 0;
    };

    static void put32(uint8_t* p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }

    // One chunk as libpng frames it (length, type, data, CRC).
    void chunk(const char* type, const uint8_t* data, size_t n)
    {
        if (!ok_)
            return;
        if (setjmp(png_jmpbuf(png_))) {
            ok_ = false;
            return;
        }
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>(type), data, n);
        flushPending();
    }

    void flushPending()
    {
        if (!pending_.empty() && !out_(pending_.data(), pending_.size()))
            ok_ = false;
        pending_.clear();
    }

    static void onError(png_structp p, png_const_charp) { png_longjmp(p, 1); }
    static void onWarning(png_structp, png_const_charp) {}
    static void onWrite(png_structp p, png_bytep data, png_size_t n)
    {
        auto* self = static_cast<PngEncoder*>(png_get_io_ptr(p));
        self->pending_.insert(self->pending_.end(), data, data + n);
    }
    static void onFlush(png_structp) {}

    static void compress(Band& b)
    {
        b.adler = adler32_z(1L, b.in.data(), b.in.size());
        b.length = b.in.size();
        z_stream z{};
        if (deflateInit2(&z, b.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            b.failed = true;
            return;
        }
        b.out.resize(deflateBound(&z, static_cast<uLong>(b.in.size())) + 16);
        z.next_in = b.in.data();
        z.avail_in = static_cast<uInt>(b.in.size());
        z.next_out = b.out.data();
        z.avail_out = static_cast<uInt>(b.out.size());
        int rc = deflate(&z, b.last ? Z_FINISH : Z_SYNC_FLUSH);
        // Room for all of it was given: output left over is a failure.
        b.failed = (b.last ? rc != Z_STREAM_END : rc != Z_OK) || z.avail_in != 0 || z.avail_out == 0;
        b.out.resize(b.out.size() - z.avail_out);
        deflateEnd(&z);
        std::vector<uint8_t>().swap(b.in);
    }

    void work()
    {
        std::unique_lock lk(m_);
        for (;;) {
            work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            std::shared_ptr<Band> b = queue_.front();
            queue_.pop_front();
            lk.unlock();
            b->level = slowClient_ ? 1 : 0; // as the client is known when the band's turn comes
            compress(*b);
            lk.lock();
            b->done = true;
            done_.notify_all();
        }
    }

    void submit(bool last)
    {
        band_->last = last;
        std::shared_ptr<Band> b = std::move(band_);
        band_ = std::make_shared<Band>();
        if (!last)
            band_->in.reserve(bandRows_ * (rowBytes_ + 1));
        {
            std::lock_guard lk(m_);
            inFlight_.push_back(b);
            queue_.push_back(b);
        }
        if (threads_.size() < workers_ && threads_.size() < inFlight_.size()) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                workers_ = static_cast<unsigned>(threads_.size()); // as many as could be had
            }
        }
        if (threads_.empty()) { // no thread at all: the band is deflated here
            std::lock_guard lk(m_);
            queue_.pop_back();
            b->level = slowClient_ ? 1 : 0;
            compress(*b);
            b->done = true;
            return;
        }
        work_.notify_one();
    }

    // Sends the bands that are done, in order. Waits for the oldest when
    // too many are in flight, or for all of them at the end.
    void emitDone(bool all)
    {
        for (;;) {
            std::shared_ptr<Band> b;
            {
                std::unique_lock lk(m_);
                if (inFlight_.empty())
                    return;
                bool wait = all || inFlight_.size() > 2 * static_cast<size_t>(workers_);
                if (wait)
                    done_.wait(lk, [&] { return inFlight_.front()->done; });
                else if (!inFlight_.front()->done)
                    return;
                b = inFlight_.front();
                inFlight_.pop_front();
            }
            if (b->failed) {
                ok_ = false;
                return;
            }
            if (first_) { // the zlib header: deflate, 32 KiB window, fastest level
                static const uint8_t zhead[2] = {0x78, 0x01};
                b->out.insert(b->out.begin(), zhead, zhead + 2);
                first_ = false;
            }
            adler_ = adler32_combine(adler_, b->adler, static_cast<z_off_t>(b->length));
            auto t0 = std::chrono::steady_clock::now();
            if (!b->out.empty())
                chunk("IDAT", b->out.data(), b->out.size());
            if (!ok_)
                return;
            writeTime_ += std::chrono::steady_clock::now() - t0;
            written_ += b->out.size();
            // Once past what the socket buffers hold, the writes run at the
            // client's pace.
            if (written_ >= kJudgeAfter &&
                static_cast<double>(written_) / std::chrono::duration<double>(writeTime_).count() < kFastClient)
                slowClient_ = true;
        }
    }

    Output out_;
    PageShape shape_;
    size_t rowBytes_ = 0, bandRows_ = 1;
    unsigned workers_ = 1;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<uint8_t> bits_, pending_;
    std::shared_ptr<Band> band_;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::deque<std::shared_ptr<Band>> queue_, inFlight_;
    std::vector<std::thread> threads_;
    bool stop_ = false, first_ = true;
    uLong adler_ = 1;
    size_t written_ = 0;
    std::chrono::steady_clock::duration writeTime_{};
    std::atomic<bool> slowClient_{false};
    bool ok_ = true;
};

void pdfError(HPDF_STATUS, HPDF_STATUS, void*) {}

} // namespace

int bytesPerLine(const PageShape& s)
{
    switch (s.mode) {
    case ColorMode::BlackAndWhite1: return (s.width + 7) / 8;
    case ColorMode::Grayscale8: return s.width;
    case ColorMode::Rgb24: return s.width * 3;
    }
    return s.width * 3;
}

std::vector<uint8_t> makePdf(const std::vector<const PdfPage*>& pages)
{
    std::vector<uint8_t> out;
    HPDF_Doc pdf = HPDF_New(pdfError, nullptr);
    if (!pdf)
        return out;
    bool ok = !pages.empty();
    for (const PdfPage* p : pages) {
        if (!ok)
            break;
        HPDF_Image img = HPDF_LoadJpegImageFromMem(pdf, p->jpeg.data(), static_cast<HPDF_UINT>(p->jpeg.size()));
        HPDF_Page page = img ? HPDF_AddPage(pdf) : nullptr;
        if (!page) {
            ok = false;
            break;
        }
        // Points are 1/72 inch: the page is the scanned area's size.
        HPDF_REAL w = static_cast<HPDF_REAL>(p->width) * 72.0f / static_cast<HPDF_REAL>(p->dpi);
        HPDF_REAL h = static_cast<HPDF_REAL>(p->height) * 72.0f / static_cast<HPDF_REAL>(p->dpi);
        HPDF_Page_SetWidth(page, w);
        HPDF_Page_SetHeight(page, h);
        ok = HPDF_Page_DrawImage(page, img, 0, 0, w, h) == HPDF_OK;
    }
    if (ok && HPDF_SaveToStream(pdf) == HPDF_OK) {
        out.resize(HPDF_GetStreamSize(pdf));
        HPDF_UINT32 len = static_cast<HPDF_UINT32>(out.size());
        HPDF_ResetStream(pdf);
        if (HPDF_ReadFromStream(pdf, out.data(), &len) != HPDF_OK && len != out.size())
            out.clear();
        else
            out.resize(len);
    }
    HPDF_Free(pdf);
    return out;
}

struct PageConverter::Impl {
    PageShape shape;
    Format format;
    Output out;
    enum Kind { Unknown, Raw, Jpeg, Through } kind = Unknown;
    std::vector<uint8_t> head;
    std::unique_ptr<zarv::sane::JpegStream> dec;
    std::unique_ptr<LineEncoder> enc;
    std::vector<uint8_t> jpegBytes; // the page's JPEG, for a PDF or when kept
    bool keep = false;
    bool ok = true;
    int linesOut = 0;
    std::vector<uint8_t> rawLine, outLine, decoded;
    bool haveDecoded = false;

    bool emit(const uint8_t* d, size_t n)
    {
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
        if (format == Format::Png)
            enc = std::make_unique<PngEncoder>(shape, sink);
        else
            enc = std::make_unique<JpegEncoder>(shape, sink);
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
            case ColorMode::Grayscale8: outLine[static_cast<size_t>(x)] = static_cast<uint8_t>(grey(x)); break;
            case ColorMode::Rgb24:
                for (int k = 0; k < 3; ++k)
                    outLine[static_cast<size_t>(x) * 3 + k] =
                        comps == 3 && x < width ? in[static_cast<size_t>(x) * 3 + k] : static_cast<uint8_t>(grey(x));
                break;
            }
        }
    }

    bool putLine()
    {
        if (linesOut >= shape.height)
            return true;
        ++linesOut;
        return enc->line(outLine.data());
    }

    int rawComps() const
    {
        return shape.mode == ColorMode::BlackAndWhite1 ? 0 : shape.mode == ColorMode::Grayscale8 ? 1 : 3;
    }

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
        if (head.size() < 3 && !last)
            return true;
        if (!zarv::client::looksLikeJpeg(head.data(), head.size())) {
            kind = Raw;
            makeEncoder();
            std::vector<uint8_t> h;
            h.swap(head);
            return takeRaw(h.data(), h.size());
        }
        if (!dec) {
            dec = std::make_unique<zarv::sane::JpegStream>();
            dec->feed(head.data(), head.size());
        }
        if (last)
            dec->finish();
        haveDecoded = dec->nextLine(decoded);
        if (!dec->headerRead() && !dec->failed() && !last)
            return true; // the header is not all there yet
        int comps = shape.mode == ColorMode::Rgb24 ? 3 : 1;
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

void PageConverter::keepJpeg(bool on) { d_->keep = on; }
const std::vector<uint8_t>& PageConverter::jpeg() const { return d_->jpegBytes; }
bool PageConverter::passedThrough() const { return d_->kind == Impl::Through; }

bool PageConverter::feed(const uint8_t* data, size_t n)
{
    Impl& d = *d_;
    if (!d.ok || n == 0)
        return d.ok;
    switch (d.kind) {
    case Impl::Unknown:
        d.head.insert(d.head.end(), data, data + n);
        if (d.dec)
            d.dec->feed(data, n);
        d.ok = d.decide(false);
        break;
    case Impl::Raw: d.ok = d.takeRaw(data, n); break;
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
        PdfPage p{d.jpegBytes, d.shape.width, d.shape.height, d.shape.dpi};
        std::vector<uint8_t> pdf = makePdf({&p});
        d.ok = !pdf.empty() && d.out(pdf.data(), pdf.size());
    }
    return d.ok;
}

} // namespace zarv::escl
