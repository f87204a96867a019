// The JPEG encoder of a page's conversion (libjpeg-turbo), written in
// blocks to its Output as lines come.
#include "encoders.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace zarv::escl {

namespace {

// Compresses a page to JPEG row by row: the constructor sets libjpeg up and starts the image,
// line() feeds it one row and end() completes it. Compressed bytes gather in block_ and go to out_
// whenever the block fills and once more at the end. A libjpeg error or a refused write clears
// ok_, after which line() and end() return false.
constexpr int kJpegQuality = 85;
constexpr size_t kOutBlock = 65536;

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to it, which jpegFail() casts to
    // the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpegFail(j_common_ptr c)
{
    // An error_exit must not return to libjpeg, and the default one ends the process, so this
    // jumps to the setjmp of the method now running.
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

// JPEG written in blocks to an Output as lines come.
class JpegEncoder : public LineEncoder
{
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
            // libjpeg calls this with the block full, so all of it is written. Returning FALSE
            // would mean suspension, so a failed write is kept in ok_ instead.
            if (!self->out_(self->block_.data(), self->block_.size()))
                self->ok_ = false;
            self->dest_.next_output_byte = self->block_.data();
            self->dest_.free_in_buffer = self->block_.size();
            return TRUE;
        };
        dest_.term_destination = [](j_compress_ptr c) {
            auto* self = static_cast<JpegEncoder*>(c->client_data);
            // Only the used part of the last block goes out: with 65000 bytes free, that is 65536
            // - 65000 = 536.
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
        // The defaults depend on in_color_space and overwrite quality and density, so this call
        // stands between them.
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
        // Armed again in each call, because a jump buffer is dead once the function that set it
        // has returned.
        if (setjmp(err_.jump))
            return ok_ = false;
        const uint8_t* in = row;
        if (!grey_.empty()) { // black and white goes out as grey 0 and 255
            // The leftmost pixel is the high bit and a set bit is black: 0xA0 gives 0, 255, 0,
            // then five times 255.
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
        // Fails through jpegFail() if fewer rows than image_height were written; otherwise it
        // flushes the last block through term_destination.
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

} // namespace

std::unique_ptr<LineEncoder> makeJpegEncoder(const PageShape& shape, Output out)
{
    return std::make_unique<JpegEncoder>(shape, std::move(out));
}

} // namespace zarv::escl
