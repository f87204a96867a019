#include "jpegstream.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace zarv::sane {

namespace {

struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo)
{
    auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void onMessage(j_common_ptr, int) {} // warnings (e.g. a premature end) are not errors here

const JOCTET kEoi[2] = {0xFF, JPEG_EOI};

// Room for libjpeg's tables and row buffers (a 65535-pixel row of MCUs is
// some 3 MB) besides the image's coefficients.
constexpr long kFixedMemory = 32L << 20;

// A progressive image keeps every coefficient of every component (three,
// unsubsampled, at most) until its last scan; a baseline one needs far less.
long memoryFor(const JpegLimits& l)
{
    if (l.maxMemory > 0)
        return l.maxMemory;
    return kFixedMemory + (l.maxWidth + 16) * (l.maxHeight + 16) * 3 * static_cast<long>(sizeof(JCOEF));
}

} // namespace

struct JpegStream::Impl {
    jpeg_decompress_struct cinfo{};
    ErrorMgr err{};
    jpeg_source_mgr src{};
    JpegLimits limits;
    bool refused = false;
    std::vector<uint8_t> data; // fed bytes not yet dropped
    size_t offered = 0;        // bytes of `data` last handed to the decoder
    bool finished = false;     // no more bytes will come
    bool eoiSent = false;
    enum Stage { Header, Start, Lines, Done, Failed } stage = Header;
    std::string error;
    std::vector<uint8_t> row;

    static void initSource(j_decompress_ptr) {}
    static boolean fill(j_decompress_ptr cinfo)
    {
        auto* self = reinterpret_cast<Impl*>(cinfo->client_data);
        if (!self->finished)
            return FALSE; // suspend: wait for more data
        // The data ended early: end the image where it stands.
        self->src.next_input_byte = kEoi;
        self->src.bytes_in_buffer = sizeof kEoi;
        self->eoiSent = true;
        return TRUE;
    }
    static void skip(j_decompress_ptr cinfo, long n)
    {
        auto* self = reinterpret_cast<Impl*>(cinfo->client_data);
        while (n > 0 && !self->eoiSent) {
            if (static_cast<size_t>(n) <= self->src.bytes_in_buffer) {
                self->src.next_input_byte += n;
                self->src.bytes_in_buffer -= static_cast<size_t>(n);
                return;
            }
            // Skipping beyond the data: remember how much is still to skip by
            // dropping what there is; a suspending source cannot skip the rest,
            // so the skip simply consumes the available bytes.
            n -= static_cast<long>(self->src.bytes_in_buffer);
            self->src.next_input_byte += self->src.bytes_in_buffer;
            self->src.bytes_in_buffer = 0;
            if (!fill(cinfo))
                return;
        }
    }
    static void term(j_decompress_ptr) {}

    // Points the source at the fed bytes the decoder has not consumed, after
    // `data` may have grown (and moved) since the decoder last looked.
    void refresh()
    {
        if (eoiSent)
            return;
        size_t consumed = offered - src.bytes_in_buffer;
        // Drop what the decoder is done with once it is a good part of the buffer.
        if (consumed > 65536 && consumed * 2 > data.size()) {
            data.erase(data.begin(), data.begin() + static_cast<long>(consumed));
            offered -= consumed;
            consumed = 0;
        }
        src.next_input_byte = data.data() + consumed;
        src.bytes_in_buffer = data.size() - consumed;
        offered = data.size();
    }

    void fail()
    {
        error = err.message;
        stage = Failed;
        // Over the memory cap: libjpeg has no backing store to spill to.
        int code = err.pub.msg_code;
        refused = refused || code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY;
    }

    // An image larger than the limits is refused before anything is
    // allocated for it.
    bool tooLarge()
    {
        if (cinfo.image_width <= limits.maxWidth && cinfo.image_height <= limits.maxHeight)
            return false;
        std::snprintf(err.message, sizeof err.message, "the image announces %ux%u pixels, more than %ldx%ld",
                      cinfo.image_width, cinfo.image_height, limits.maxWidth, limits.maxHeight);
        refused = true;
        fail();
        return true;
    }

    // Runs the decoder as far as the data allows. Returns true when a line
    // was decoded into `row`.
    bool step()
    {
        refresh();
        if (setjmp(err.jump)) {
            fail();
            return false;
        }
        if (stage == Header) {
            if (jpeg_read_header(&cinfo, TRUE) == JPEG_SUSPENDED)
                return false;
            if (tooLarge())
                return false;
            if (cinfo.num_components == 1) {
                cinfo.out_color_space = JCS_GRAYSCALE;
            } else {
                cinfo.out_color_space = JCS_RGB;
            }
            cinfo.buffered_image = FALSE;
            stage = Start;
        }
        if (stage == Start) {
            if (!jpeg_start_decompress(&cinfo))
                return false;
            row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
            stage = Lines;
        }
        if (stage == Lines) {
            if (cinfo.output_scanline >= cinfo.output_height) {
                stage = Done;
                return false;
            }
            JSAMPROW r = row.data();
            if (jpeg_read_scanlines(&cinfo, &r, 1) != 1)
                return false;
            if (eoiSent && cinfo.output_scanline >= cinfo.output_height)
                stage = Done;
            return true;
        }
        return false;
    }
};

JpegStream::JpegStream(const JpegLimits& limits) : d_(std::make_unique<Impl>())
{
    Impl& d = *d_;
    d.limits = limits;
    d.cinfo.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = onError;
    d.err.pub.emit_message = onMessage;
    d.err.message[0] = '\0';
    if (setjmp(d.err.jump)) {
        d.fail();
        return;
    }
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.mem->max_memory_to_use = memoryFor(limits);
    d.cinfo.client_data = &d;
    d.src.init_source = Impl::initSource;
    d.src.fill_input_buffer = Impl::fill;
    d.src.skip_input_data = Impl::skip;
    d.src.resync_to_restart = jpeg_resync_to_restart;
    d.src.term_source = Impl::term;
    d.src.next_input_byte = nullptr;
    d.src.bytes_in_buffer = 0;
    d.cinfo.src = &d.src;
}

JpegStream::~JpegStream()
{
    jpeg_destroy_decompress(&d_->cinfo);
}

void JpegStream::feed(const uint8_t* data, size_t n)
{
    if (n)
        d_->data.insert(d_->data.end(), data, data + n);
}

void JpegStream::finish()
{
    d_->finished = true;
}

bool JpegStream::nextLine(std::vector<uint8_t>& line)
{
    if (d_->stage == Impl::Done || d_->stage == Impl::Failed)
        return false;
    if (!d_->step())
        return false;
    line = d_->row;
    return true;
}

bool JpegStream::failed() const
{
    return d_->stage == Impl::Failed;
}
bool JpegStream::refused() const
{
    return d_->refused;
}
const std::string& JpegStream::error() const
{
    return d_->error;
}
bool JpegStream::headerRead() const
{
    return d_->stage >= Impl::Start && d_->stage != Impl::Failed;
}
int JpegStream::width() const
{
    return static_cast<int>(d_->cinfo.image_width);
}
int JpegStream::height() const
{
    return static_cast<int>(d_->cinfo.image_height);
}
int JpegStream::components() const
{
    return d_->cinfo.num_components == 1 ? 1 : 3;
}
bool JpegStream::done() const
{
    return d_->stage == Impl::Done || d_->stage == Impl::Failed;
}

} // namespace zarv::sane
