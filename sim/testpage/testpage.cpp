/*
 * Generated test pages; JPEG pages are encoded in memory with libjpeg-turbo.
 */
#include "testpage.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <algorithm>
#include <stdexcept>

namespace testpage {

namespace {

constexpr int kBarWidth = 8, kBarGap = 8, kMargin = 8;

bool inBar(int page, int x, int y, int height)
{
    if (y < kMargin || y >= kMargin + std::max(height / 4, 1))
        return false;
    int rel = x - kMargin;
    if (rel < 0)
        return false;
    int bar = rel / (kBarWidth + kBarGap);
    return bar <= page && rel % (kBarWidth + kBarGap) < kBarWidth;
}

} // namespace

std::vector<uint8_t> rgb(int page, int width, int height)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
    size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool bar = inBar(page, x, y, height);
            out[i++] = bar ? 20 : static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
            out[i++] = bar ? 20 : static_cast<uint8_t>(y * 255 / std::max(height - 1, 1));
            out[i++] = bar ? 20 : static_cast<uint8_t>(255 - (page * 40) % 200);
        }
    }
    return out;
}

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality)
{
    if (rgb.size() != static_cast<size_t>(width) * height * 3)
        throw std::invalid_argument("encodeJpeg: size does not match width x height x 3");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(buf, buf + size);
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return out;
}

std::vector<uint8_t> page(int page, bool jpeg, int width, int height)
{
    std::vector<uint8_t> data = rgb(page, width, height);
    return jpeg ? encodeJpeg(data, width, height) : data;
}

} // namespace testpage
