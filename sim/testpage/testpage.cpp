/*
 * The scanned document and its scans. The sheet is a list of filled
 * rectangles in micrometres, painted in order; a pixel takes the colour of
 * the document at its centre, so a detail finer than a pixel comes and goes
 * with the resolution, as on the line-pair target. Rows are made one at a
 * time: each row looks only at the rectangles of its millimetre band.
 * Everything is integer arithmetic, so the same settings give the same
 * bytes on every machine. JPEG files are encoded in memory with
 * libjpeg-turbo, row by row.
 */
#include "testpage.h"

#include <csetjmp>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testpage {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kLid{255, 255, 255};
constexpr Rgb kPaper{250, 248, 240};
constexpr Rgb kGrid{200, 214, 240};
constexpr Rgb kRuler{90, 90, 90};
constexpr Rgb kInk{30, 30, 36};
constexpr Rgb kFigure{150, 24, 24};
constexpr Rgb kPatches[] = {{220, 30, 30}, {30, 170, 50}, {30, 60, 200}, {0, 180, 220},
                            {210, 40, 160}, {240, 210, 20}, {20, 20, 20}};

constexpr int kMm = 1000; // micrometres
constexpr int kBand = kMm; // rows look up rectangles by bands of this height
constexpr int kMargin = 20 * kMm;

struct Rect {
    int x0, y0, x1, y1; // [x0, x1) x [y0, y1), micrometres
    Rgb c;
};

// Seven-segment figure: segments a (top) to g (middle), clockwise from the top.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct Layout {
    std::vector<Rect> rects;
    void fill(int x0, int y0, int x1, int y1, Rgb c) { rects.push_back({x0, y0, x1, y1, c}); }
};

void digit(Layout& l, int d, int x, int y, int w, int h)
{
    int t = h / 9;
    int mid = y + (h - t) / 2;
    if (d == 1) { // a centred stem with a flag and a foot, so it reads as a 1 and not a bar
        int stem = x + (w - t) / 2;
        l.fill(stem, y, stem + t, y + h, kFigure);
        l.fill(stem - 2 * t, y, stem, y + t, kFigure);
        l.fill(x + w / 5, y + h - t, x + w - w / 5, y + h, kFigure);
        return;
    }
    uint8_t s = kSegments[d];
    if (s & 0x01) l.fill(x, y, x + w, y + t, kFigure);           // a
    if (s & 0x02) l.fill(x + w - t, y, x + w, mid + t, kFigure); // b
    if (s & 0x04) l.fill(x + w - t, mid, x + w, y + h, kFigure); // c
    if (s & 0x08) l.fill(x, y + h - t, x + w, y + h, kFigure);   // d
    if (s & 0x10) l.fill(x, mid, x + t, y + h, kFigure);         // e
    if (s & 0x20) l.fill(x, y, x + t, mid + t, kFigure);         // f
    if (s & 0x40) l.fill(x, mid, x + w, mid + t, kFigure);       // g
}

// A small deterministic generator for word lengths.
struct Lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

void gridAndRulers(Layout& l, int w, int h)
{
    for (int x = 10 * kMm; x < w; x += 10 * kMm)
        l.fill(x, 0, x + 250, h, kGrid);
    for (int y = 10 * kMm; y < h; y += 10 * kMm)
        l.fill(0, y, w, y + 250, kGrid);
    auto tick = [](int i) { return i % 10 == 0 ? 4 * kMm : i % 5 == 0 ? 2500 : 1500; };
    for (int i = 0; i * kMm < w; ++i)
        l.fill(i * kMm, 0, i * kMm + 150, tick(i), kRuler);
    for (int i = 0; i * kMm < h; ++i)
        l.fill(0, i * kMm, tick(i), i * kMm + 150, kRuler);
}

void headingAndNumber(Layout& l, int w, int page)
{
    l.fill(kMargin, 16 * kMm, kMargin + 90 * kMm, 22 * kMm, kInk);
    l.fill(kMargin, 26 * kMm, kMargin + 50 * kMm, 28500, kInk);
    std::string number = std::to_string(page);
    const int figW = 12 * kMm, figH = 24 * kMm, gap = 4 * kMm;
    int x = w - kMargin - static_cast<int>(number.size()) * (figW + gap) + gap;
    for (char d : number) {
        if (d >= '0' && d <= '9')
            digit(l, d - '0', x, 12 * kMm, figW, figH);
        else
            l.fill(x, 23 * kMm, x + figW, 25 * kMm, kFigure); // a minus sign
        x += figW + gap;
    }
}

void text(Layout& l, int w, int top, int bottom, int page)
{
    Lcg rng{static_cast<uint32_t>(page) * 2654435761u};
    const int pitch = 6 * kMm, stroke = 2400, right = w - kMargin;
    int row = 0;
    for (int y = top; y + stroke <= bottom; y += pitch, ++row) {
        if (row % 6 == 5)
            continue; // a blank line between paragraphs
        int end = right - static_cast<int>(rng.next() % (30 * kMm));
        int x = kMargin + (row % 6 == 0 ? 8 * kMm : 0); // a paragraph's first line is indented
        while (x < end) {
            int word = 4 * kMm + static_cast<int>(rng.next() % (18 * kMm));
            l.fill(x, y, std::min(x + word, end), y + stroke, kInk);
            x += word + 2500;
        }
    }
}

// Groups of five bars at rising line pairs per millimetre, upright bars (they
// resolve across) in one row, lying bars (they resolve down) in the next.
void linePairs(Layout& l, int top)
{
    constexpr int kPairsPerTenMm[] = {5, 10, 20, 30, 40, 50, 60, 80};
    const int slot = 13 * kMm, barLength = 8 * kMm;
    for (size_t g = 0; g < std::size(kPairsPerTenMm); ++g) {
        int half = 10 * kMm / (2 * kPairsPerTenMm[g]); // bar width = gap width
        int x = kMargin + static_cast<int>(g) * slot;
        for (int b = 0; b < 5; ++b) {
            l.fill(x + 2 * b * half, top, x + 2 * b * half + half, top + barLength, kInk);
            int y = top + 11 * kMm + 2 * b * half;
            l.fill(x, y, x + barLength, y + half, kInk);
        }
    }
}

void colourStrip(Layout& l, int w, int top, int bottom)
{
    const int right = w - kMargin;
    const int patches = static_cast<int>(std::size(kPatches));
    const int steps = 8;
    int patchW = (right - kMargin) / (patches + steps);
    for (int i = 0; i < patches; ++i)
        l.fill(kMargin + i * patchW, top, kMargin + (i + 1) * patchW, bottom, kPatches[i]);
    for (int i = 0; i < steps; ++i) {
        auto v = static_cast<uint8_t>(i * 255 / (steps - 1));
        l.fill(kMargin + (patches + i) * patchW, top, kMargin + (patches + i + 1) * patchW, bottom, Rgb{v, v, v});
    }
}

Layout document(int page, Paper p)
{
    Layout l;
    const int w = p.widthUm, h = p.heightUm;
    l.fill(0, 0, w, h, kPaper);
    gridAndRulers(l, w, h);
    headingAndNumber(l, w, page);
    text(l, w, 48 * kMm, h - 80 * kMm, page);
    linePairs(l, h - 72 * kMm);
    colourStrip(l, w, h - 40 * kMm, h - 25 * kMm);
    // Nothing of the print leaves the sheet.
    for (Rect& r : l.rects) {
        r.x1 = std::min(r.x1, w);
        r.y1 = std::min(r.y1, h);
    }
    return l;
}

// The centre of pixel `i` of an area starting at pixel `origin`, in micrometres.
int64_t centreUm(int64_t origin, int64_t i, unsigned dpi)
{
    return ((origin + i) * 2 + 1) * kUmPerInch / (2 * static_cast<int64_t>(dpi));
}

int level(int v) { return std::clamp(v, 0, 100); }

uint8_t grey(const uint8_t* rgb) { return static_cast<uint8_t>((rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114 + 500) / 1000); }

} // namespace

std::optional<Paper> paperNamed(const std::string& name)
{
    if (name == "a4") return kA4;
    if (name == "letter") return kLetter;
    if (name == "legal") return kLegal;
    double w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "%lfx%lf%c", &w, &h, &tail) != 2 || !(w >= 10 && w <= 1000 && h >= 10 && h <= 1000))
        return std::nullopt;
    return Paper{static_cast<int>(std::lround(w * kMm)), static_cast<int>(std::lround(h * kMm))};
}

int printedPage(const Stack& stack, int sheet, bool back)
{
    return stack.duplex ? 2 * sheet + 1 + (back ? 1 : 0) : sheet + 1;
}

int stackOption(int argc, char** argv, int& i, Stack& stack, const char* program)
{
    std::string opt = argv[i];
    if (opt == "--duplex" || opt == "--simplex") {
        stack.duplex = opt == "--duplex";
        return 1;
    }
    if (opt != "--sheets" && opt != "--paper" && opt != "--jam-at")
        return 0;
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", program, opt.c_str());
        return -1;
    }
    std::string v = argv[++i];
    if (opt == "--paper") {
        auto p = paperNamed(v);
        if (!p || p->widthUm > kBed.widthUm || p->heightUm > kBed.heightUm) {
            std::fprintf(stderr, "%s: --paper %s: not a4, letter, legal or WxH millimetres within the bed\n", program,
                         v.c_str());
            return -1;
        }
        stack.paper = *p;
        return 1;
    }
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 0 || n > 100000) {
        std::fprintf(stderr, "%s: %s %s: not a number from 0 to 100000\n", program, opt.c_str(), v.c_str());
        return -1;
    }
    (opt == "--sheets" ? stack.sheets : stack.jamAtSheet) = static_cast<int>(n);
    return 1;
}

Scan areaScan(int depth, unsigned res, unsigned x, unsigned y, unsigned width, unsigned height)
{
    Scan s;
    s.depth = depth;
    s.xRes = s.yRes = res;
    s.x = x, s.y = y, s.width = width, s.height = height;
    return s;
}

unsigned pixelsFor(int um, unsigned dpi)
{
    return static_cast<unsigned>((static_cast<int64_t>(um) * dpi + kUmPerInch / 2) / kUmPerInch);
}

std::optional<std::string> unscannable(const Scan& s, Paper bed)
{
    auto inRange = [](unsigned r) { return r >= kMinResolution && r <= kMaxResolution; };
    if (!inRange(s.xRes) || !inRange(s.yRes))
        return "resolution " + std::to_string(s.xRes) + "x" + std::to_string(s.yRes) + " is not within " +
               std::to_string(kMinResolution) + " to " + std::to_string(kMaxResolution) + " dpi";
    if (s.depth != 1 && s.depth != 8 && s.depth != 24)
        return "depth " + std::to_string(s.depth) + " is not 1, 8 or 24";
    if (s.width == 0 || s.height == 0)
        return "the area is empty";
    // One pixel of slack for a front end that rounds the bed's edge up.
    if (uint64_t{s.x} + s.width > pixelsFor(bed.widthUm, s.xRes) + 1u ||
        uint64_t{s.y} + s.height > pixelsFor(bed.heightUm, s.yRes) + 1u)
        return "the area leaves the bed";
    return std::nullopt;
}

size_t bytesPerLine(const Scan& s)
{
    return s.depth == 1 ? (size_t{s.width} + 7) / 8 : s.depth == 8 ? size_t{s.width} : size_t{s.width} * 3;
}

size_t rawSize(const Scan& s) { return bytesPerLine(s) * s.height; }

struct Renderer::Impl {
    Scan scan;
    Layout layout;
    std::vector<std::vector<uint32_t>> bands; // rectangle indexes per band, in painting order
    std::vector<int64_t> columns;             // centre of each column, micrometres
    uint8_t lut[256];

    explicit Impl(const Scan& s) : scan(s), layout(document(s.page, s.paper))
    {
        bands.resize(static_cast<size_t>((s.paper.heightUm + kBand - 1) / kBand));
        for (size_t i = 0; i < layout.rects.size(); ++i) {
            const Rect& r = layout.rects[i];
            if (r.x1 <= r.x0 || r.y1 <= r.y0)
                continue;
            for (int b = r.y0 / kBand; b * kBand < r.y1 && b < static_cast<int>(bands.size()); ++b)
                bands[static_cast<size_t>(b)].push_back(static_cast<uint32_t>(i));
        }
        columns.resize(s.width);
        for (unsigned i = 0; i < s.width; ++i)
            columns[i] = centreUm(s.x, i, s.xRes);
        // Contrast scales around the middle by 0.5 (level 0) to 1.5 (level
        // 100); brightness shifts by -100 to +100.
        int b = level(s.brightness), c = level(s.contrast);
        for (int v = 0; v < 256; ++v)
            lut[v] = static_cast<uint8_t>(std::clamp((v - 128) * (c + 50) / 100 + 128 + (b - kNeutralLevel) * 2, 0, 255));
    }

    // One row as RGB, `width` x 3 bytes.
    void rgbRow(unsigned row, uint8_t* out) const
    {
        for (unsigned i = 0; i < scan.width; ++i)
            std::memcpy(out + size_t{i} * 3, &kLid, 3);
        int64_t yc = centreUm(scan.y, row, scan.yRes);
        if (yc >= scan.paper.heightUm)
            return;
        for (uint32_t k : bands[static_cast<size_t>(yc / kBand)]) {
            const Rect& r = layout.rects[k];
            if (yc < r.y0 || yc >= r.y1)
                continue;
            auto from = std::lower_bound(columns.begin(), columns.end(), int64_t{r.x0});
            auto to = std::lower_bound(from, columns.end(), int64_t{r.x1});
            for (auto it = from; it != to; ++it) {
                uint8_t* p = out + static_cast<size_t>(it - columns.begin()) * 3;
                p[0] = r.c.r;
                p[1] = r.c.g;
                p[2] = r.c.b;
            }
        }
    }

    void row(unsigned y, uint8_t* out, std::vector<uint8_t>& rgb) const
    {
        rgb.resize(size_t{scan.width} * 3);
        rgbRow(y, rgb.data());
        switch (scan.depth) {
        case 24:
            for (size_t i = 0; i < rgb.size(); ++i)
                out[i] = lut[rgb[i]];
            break;
        case 8:
            for (unsigned i = 0; i < scan.width; ++i)
                out[i] = lut[grey(&rgb[size_t{i} * 3])];
            break;
        default:
            std::memset(out, 0, (size_t{scan.width} + 7) / 8);
            for (unsigned i = 0; i < scan.width; ++i)
                if (lut[grey(&rgb[size_t{i} * 3])] < 128)
                    out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            break;
        }
    }
};

Renderer::Renderer(const Scan& s) : impl_(new Impl(s)) {}
Renderer::~Renderer() { delete impl_; }
const Scan& Renderer::scan() const { return impl_->scan; }

void Renderer::rows(unsigned first, unsigned count, uint8_t* out) const
{
    std::vector<uint8_t> rgb;
    size_t bpl = bytesPerLine(impl_->scan);
    for (unsigned k = 0; k < count; ++k)
        impl_->row(first + k, out + k * bpl, rgb);
}

void Renderer::bytes(size_t offset, size_t n, uint8_t* out) const
{
    size_t bpl = bytesPerLine(impl_->scan);
    if (n == 0 || bpl == 0)
        return;
    std::vector<uint8_t> line(bpl), rgb;
    while (n > 0) {
        auto y = static_cast<unsigned>(offset / bpl);
        size_t at = offset % bpl, take = std::min(n, bpl - at);
        impl_->row(y, line.data(), rgb);
        std::memcpy(out, line.data() + at, take);
        out += take;
        offset += take;
        n -= take;
    }
}

std::vector<uint8_t> raw(const Scan& s)
{
    std::vector<uint8_t> out(rawSize(s));
    if (!out.empty())
        Renderer(s).rows(0, s.height, out.data());
    return out;
}

namespace {

// Encodes `height` rows of `components` bytes per pixel that `row` makes.
template <typename RowFn>
std::vector<uint8_t> encode(int width, int height, int components, int quality, unsigned xRes, unsigned yRes,
                            RowFn row, bool progressive = false)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    if (xRes && yRes) {
        cinfo.density_unit = 1; // dots per inch
        cinfo.X_density = static_cast<UINT16>(xRes);
        cinfo.Y_density = static_cast<UINT16>(yRes);
    }
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> line(static_cast<size_t>(width) * components);
    while (cinfo.next_scanline < cinfo.image_height) {
        row(cinfo.next_scanline, line.data());
        JSAMPROW r = line.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(buf, buf + size);
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return out;
}

} // namespace

Decoded decodeJpeg(const std::vector<uint8_t>& jpeg)
{
    // libjpeg reports a broken file through error_exit, which would end the
    // process; this one jumps back here instead (no C++ object lives in the
    // decoder's frames it leaves).
    struct Failure {
        jpeg_error_mgr mgr;
        jmp_buf back;
        static void exit(j_common_ptr c) { longjmp(reinterpret_cast<Failure*>(c->err)->back, 1); }
    };
    jpeg_decompress_struct c;
    Failure f;
    c.err = jpeg_std_error(&f.mgr);
    f.mgr.error_exit = Failure::exit;
    jpeg_create_decompress(&c);
    Decoded d;
    if (setjmp(f.back)) {
        jpeg_destroy_decompress(&c);
        throw std::invalid_argument("decodeJpeg: not a JPEG file");
    }
    jpeg_mem_src(&c, jpeg.data(), jpeg.size());
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    d.width = c.output_width, d.height = c.output_height, d.components = c.output_components;
    d.densityUnit = c.density_unit, d.xDensity = c.X_density, d.yDensity = c.Y_density;
    d.pixels.resize(size_t{d.width} * d.height * static_cast<size_t>(d.components));
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = &d.pixels[size_t{c.output_scanline} * d.width * static_cast<size_t>(d.components)];
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return d;
}

std::vector<uint8_t> jpeg(const Scan& s, int quality)
{
    if (s.depth == 1)
        return raw(s);
    Renderer r(s);
    return encode(static_cast<int>(s.width), static_cast<int>(s.height), s.depth == 8 ? 1 : 3, quality, s.xRes,
                  s.yRes, [&](unsigned y, uint8_t* out) { r.rows(y, 1, out); });
}

Scan fitted(int page, int width, int height)
{
    Scan s;
    s.page = page + 1;
    s.width = static_cast<unsigned>(std::max(width, 0));
    s.height = static_cast<unsigned>(std::max(height, 0));
    // The lowest whole resolution at which `width` pixels span the sheet.
    s.xRes = s.yRes = std::max(1u, static_cast<unsigned>((int64_t{width} * kUmPerInch + kA4.widthUm - 1) / kA4.widthUm));
    return s;
}

std::vector<uint8_t> rgb(int page, int width, int height) { return raw(fitted(page, width, height)); }

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality,
                                bool progressive)
{
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        throw std::invalid_argument("encodeJpeg: size does not match width x height x 3");
    return encode(
        width, height, 3, quality, 0, 0,
        [&](unsigned y, uint8_t* out) {
            std::memcpy(out, &rgb[static_cast<size_t>(y) * width * 3], static_cast<size_t>(width) * 3);
        },
        progressive);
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
