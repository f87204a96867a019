/*
 * Generated page data for simulated scans. Each page looks like a scanned
 * document: off-white paper with a faint grid, rulers along the top and left
 * edges, a heading bar, the page number (from 1) in large seven-segment
 * figures at the top right, lines of text-like bars, and a strip of colour
 * patches at the bottom. Everything is drawn from the page number and the
 * size alone, so the same settings always give the same bytes. JPEG pages
 * are encoded in memory with libjpeg-turbo.
 */
#include "testpage.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace testpage {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kPaper{250, 248, 240};
constexpr Rgb kGrid{214, 224, 242};
constexpr Rgb kRuler{90, 90, 90};
constexpr Rgb kInk{30, 30, 36};
constexpr Rgb kFigure{150, 24, 24};
constexpr Rgb kPatches[] = {{220, 30, 30}, {30, 170, 50}, {30, 60, 200}, {0, 180, 220},
                            {210, 40, 160}, {240, 210, 20}, {20, 20, 20}};

class Canvas {
public:
    Canvas(int width, int height) : w_(width), h_(height), px_(static_cast<size_t>(width) * height * 3) {}
    // Fills [x0, x1) x [y0, y1), clipped to the page.
    void fill(int x0, int y0, int x1, int y1, Rgb c) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, w_), y1 = std::min(y1, h_);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                size_t i = (static_cast<size_t>(y) * w_ + x) * 3;
                px_[i] = c.r;
                px_[i + 1] = c.g;
                px_[i + 2] = c.b;
            }
        }
    }
    int width() const { return w_; }
    int height() const { return h_; }
    std::vector<uint8_t> take() { return std::move(px_); }

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

// Seven-segment figure: segments a (top) to g (middle), clockwise from the top.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void drawDigit(Canvas& c, int digit, int x, int y, int w, int h, Rgb ink) {
    int t = std::max(1, h / 9);
    int mid = y + (h - t) / 2;
    if (digit == 1) { // a centred stem with a flag and a foot, so it reads as a 1
        int stem = x + (w - t) / 2;
        c.fill(stem, y, stem + t, y + h, ink);
        c.fill(stem - 2 * t, y, stem, y + t, ink);
        c.fill(x + w / 5, y + h - t, x + w - w / 5, y + h, ink);
        return;
    }
    uint8_t s = kSegments[digit];
    if (s & 0x01) c.fill(x, y, x + w, y + t, ink);               // a
    if (s & 0x02) c.fill(x + w - t, y, x + w, mid + t, ink);     // b
    if (s & 0x04) c.fill(x + w - t, mid, x + w, y + h, ink);     // c
    if (s & 0x08) c.fill(x, y + h - t, x + w, y + h, ink);       // d
    if (s & 0x10) c.fill(x, mid, x + t, y + h, ink);             // e
    if (s & 0x20) c.fill(x, y, x + t, mid + t, ink);             // f
    if (s & 0x40) c.fill(x, mid, x + w, mid + t, ink);           // g
}

// A small deterministic generator for word lengths.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

void drawPage(Canvas& c, int page) {
    const int w = c.width(), h = c.height();
    c.fill(0, 0, w, h, kPaper);

    // Grid over the paper.
    int cell = std::max(4, w / 16);
    for (int x = cell; x < w; x += cell) c.fill(x, 0, x + 1, h, kGrid);
    for (int y = cell; y < h; y += cell) c.fill(0, y, w, y + 1, kGrid);

    // Rulers: a tick every step, a long one every fifth.
    int step = std::max(2, w / 40);
    int depth = std::max(2, h / 24);
    for (int i = 0, x = 0; x < w; ++i, x += step) c.fill(x, 0, x + 1, i % 5 == 0 ? depth : depth / 2, kRuler);
    for (int i = 0, y = 0; y < h; ++i, y += step) c.fill(0, y, i % 5 == 0 ? depth : depth / 2, y + 1, kRuler);

    const int margin = std::max(2, w / 12);
    const int right = w - margin;

    // The page number (from 1), large, at the top right.
    std::string number = std::to_string(page + 1);
    int figH = std::max(5, std::min(w, h) / 4);
    int figW = std::max(3, figH / 2);
    int gap = std::max(1, figW / 3);
    int figX = right - static_cast<int>(number.size()) * (figW + gap) + gap;
    int figY = std::max(depth + 1, h / 12);
    for (char d : number) {
        drawDigit(c, d - '0', figX, figY, figW, figH, kFigure);
        figX += figW + gap;
    }

    // Heading bar at the top left.
    int line = std::max(2, h / 22);
    c.fill(margin, figY, margin + (w * 2) / 5, figY + line, kInk);
    c.fill(margin, figY + 2 * line, margin + w / 4, figY + 2 * line + std::max(1, line / 2), kInk);

    // Lines of text: words of varying length, ragged right, paragraph breaks.
    Lcg rng{static_cast<uint32_t>(page + 1) * 2654435761u};
    int stroke = std::max(1, line / 2);
    int textTop = figY + figH + line;
    int textBottom = h - h / 5;
    int row = 0;
    for (int y = textTop; y + stroke <= textBottom; y += line, ++row) {
        if (row % 6 == 5) continue; // a blank line between paragraphs
        int end = right - static_cast<int>(rng.next() % static_cast<uint32_t>(std::max(1, w / 6)));
        int x = margin + (row % 6 == 0 ? w / 20 : 0); // first line of a paragraph is indented
        while (x < end) {
            int word = std::max(2, static_cast<int>(w / 40 + rng.next() % static_cast<uint32_t>(std::max(1, w / 12))));
            c.fill(x, y, std::min(x + word, end), y + stroke, kInk);
            x += word + std::max(1, w / 60);
        }
    }

    // Colour strip: seven patches and a grey ramp.
    int stripTop = h - h / 7, stripBottom = h - h / 20;
    int patches = static_cast<int>(std::size(kPatches)) + 1;
    int patchW = std::max(1, (right - margin) / patches);
    for (int i = 0; i < patches - 1; ++i)
        c.fill(margin + i * patchW, stripTop, margin + (i + 1) * patchW, stripBottom, kPatches[i]);
    int rampX = margin + (patches - 1) * patchW;
    for (int x = rampX; x < right; ++x) {
        auto v = static_cast<uint8_t>((x - rampX) * 255 / std::max(1, right - rampX - 1));
        c.fill(x, stripTop, x + 1, stripBottom, Rgb{v, v, v});
    }
}

} // namespace

std::vector<uint8_t> rgb(int page, int width, int height)
{
    Canvas canvas(width, height);
    drawPage(canvas, page);
    return canvas.take();
}

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality,
                                bool progressive)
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
    if (progressive)
        jpeg_simple_progression(&cinfo);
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

std::vector<uint8_t> withAnnouncedSize(std::vector<uint8_t> jpeg, int width, int height)
{
    // Markers from the start of image on: FF, code, then a 16-bit length
    // for all but the standalone ones. A start-of-frame segment (C0 to CF
    // but C4, C8, CC) holds the precision, then height and width.
    size_t at = 2;
    while (at + 9 <= jpeg.size() && jpeg[at] == 0xFF) {
        uint8_t code = jpeg[at + 1];
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            jpeg[at + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<uint8_t>(height);
            jpeg[at + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<uint8_t>(width);
            return jpeg;
        }
        at += 2 + (static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    throw std::invalid_argument("withAnnouncedSize: no frame header");
}

std::vector<uint8_t> page(int page, bool jpeg, int width, int height)
{
    std::vector<uint8_t> data = rgb(page, width, height);
    return jpeg ? encodeJpeg(data, width, height) : data;
}

} // namespace testpage
