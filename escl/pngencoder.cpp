// The PNG encoder of a page's conversion: libpng frames the file, the rows
// are deflated in bands on zlib by a few threads (see below).
#include "encoders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace zarv::escl {

namespace {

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
class PngEncoder : public LineEncoder
{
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
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
                     depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    // slower one gets deflate's fastest level from then on. It is judged by
    // the median pace of its bands past the first bytes (what socket
    // buffers take at once), so a write that merely lost the CPU for a while
    // on a busy machine does not make a fast client slow.
    static constexpr double kFastClient = 200e6;
    static constexpr size_t kJudgeAfter = 2 << 20;
    static constexpr size_t kJudgedBands = 4;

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
            judgeClient(b->out.size(), std::chrono::steady_clock::now() - t0);
        }
    }

    // Once past what the socket buffers hold, the writes run at the client's pace.
    void judgeClient(size_t bytes, std::chrono::steady_clock::duration took)
    {
        written_ += bytes;
        double secs = std::chrono::duration<double>(took).count();
        if (written_ <= kJudgeAfter || slowClient_ || bytes == 0 || secs <= 0)
            return;
        paces_.push_back(static_cast<double>(bytes) / secs);
        if (paces_.size() < kJudgedBands)
            return;
        auto mid = paces_.begin() + static_cast<long>(paces_.size() / 2);
        std::nth_element(paces_.begin(), mid, paces_.end());
        if (*mid < kFastClient)
            slowClient_ = true;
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
    std::vector<double> paces_; // bytes a second of each band judged
    std::atomic<bool> slowClient_{false};
    bool ok_ = true;
};

} // namespace

std::unique_ptr<LineEncoder> makePngEncoder(const PageShape& shape, Output out)
{
    return std::make_unique<PngEncoder>(shape, std::move(out));
}

} // namespace zarv::escl
