// Pages for the scanner to send and the decoding of what the front ends
// wrote, shared by the tests that compare scanned pages pixel for pixel
// (the SANE backend's and the eSCL server's). Decoding is done here with
// libpng and libjpeg, so a conversion fault in the code under test cannot
// hide behind the same conversion in the test.
#ifndef ZARV_TESTS_TEST_PAGES_H
#define ZARV_TESTS_TEST_PAGES_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "usbsim.h"

namespace zarv::testpages {

using Bytes = std::vector<uint8_t>;

struct Image {
    int width = 0, height = 0, channels = 0, depth = 8; // depth 1: packed bits, 1 = black
    Bytes data;
};

inline std::optional<Image> finishPng(png_image& png, bool begun)
{
    if (!begun)
        return std::nullopt;
    Image img;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.channels = (png.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    png.format = img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    img.data.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.data.data(), 0, nullptr))
        return std::nullopt;
    return img;
}

// A PNG file or PNG bytes as 8-bit grey or RGB samples.
inline std::optional<Image> readPng(const std::string& path)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    return finishPng(png, png_image_begin_read_from_file(&png, path.c_str()));
}

inline std::optional<Image> readPngBytes(const std::string& bytes)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    return finishPng(png, png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()));
}

// A JPEG as RGB samples.
inline Image decodeJpeg(const Bytes& jpeg)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Image img{static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), 3, 8, {}};
    img.data.resize(static_cast<size_t>(img.width) * img.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &img.data[static_cast<size_t>(cinfo.output_scanline) * img.width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return img;
}

// Grey page: a diagonal ramp; lineart page: packed bits of a checker of 3 by
// 4 cells (set bit black), so a wrong bit order or line length shows.
inline Bytes greyPage(int w, int h)
{
    Bytes b(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + 2 * y) % 256);
    return b;
}

inline Bytes lineartPage(int w, int h)
{
    int bpl = (w + 7) / 8;
    Bytes b(static_cast<size_t>(bpl) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (((x / 3) + (y / 4)) % 2)
                b[static_cast<size_t>(y) * bpl + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return b;
}

inline usbsim::Page pageOf(Bytes data, int w, int h)
{
    usbsim::Page p;
    p.data = std::move(data);
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    return p;
}

inline void expectImage(const std::optional<Image>& got, const Image& want, const std::string& what)
{
    ASSERT_TRUE(got.has_value()) << what << ": cannot be decoded";
    EXPECT_EQ(got->width, want.width) << what;
    EXPECT_EQ(got->height, want.height) << what;
    EXPECT_EQ(got->channels, want.channels) << what;
    EXPECT_EQ(got->depth, want.depth) << what;
    ASSERT_EQ(got->data.size(), want.data.size()) << what;
    EXPECT_TRUE(got->data == want.data) << what << ": pixels differ";
}

} // namespace zarv::testpages

#endif
