/*
 * The document that the simulated scanners scan, USB and network alike, and
 * what a scan of it gives: a printed sheet (A4 portrait unless told
 * otherwise) drawn in micrometres - grid, rulers, heading, page number in
 * large figures, text-like lines, a line-pair target and a colour strip -
 * lying at the top left of the scanner's bed, the white lid around it.
 *
 * A scan is a pure function of its settings: the page number printed on the
 * side scanned, the paper, the resolution, the area (in pixels at that
 * resolution, from the bed's top left corner), the depth (1-bit lineart,
 * 8-bit grey, 24-bit RGB), brightness and contrast. The simulators send what
 * it gives and the tests compare against it, byte for byte.
 */
#ifndef ZARV_TESTPAGE_H
#define ZARV_TESTPAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testpage {

constexpr int kUmPerInch = 25400;

struct Paper {
    int widthUm = 210000, heightUm = 297000;
};
constexpr Paper kA4{210000, 297000};
constexpr Paper kLetter{215900, 279400};
constexpr Paper kLegal{215900, 355600};
// "a4", "letter", "legal" or "WxH" in millimetres (decimals allowed); none for anything else.
std::optional<Paper> paperNamed(const std::string& name);

// The bed of both simulated scanners: legal size, so every paper above fits.
constexpr Paper kBed = kLegal;
constexpr unsigned kMinResolution = 75, kMaxResolution = 1200;

// The sheets in a scanner's feeder. A stack for a duplex scanner is printed
// on both sides (sheet k shows pages 2k+1 and 2k+2), one for a simplex
// scanner on the front (page k+1); a sheet on the flatbed shows page 1.
struct Stack {
    int sheets = 3;
    bool duplex = false;  // the scanner scans both sides of each sheet
    Paper paper = kA4;
    int jamAtSheet = 0;   // from 1: this sheet jams in the feeder; 0: none
};
// The page number printed on a side of sheet `sheet` (0-based) of a stack.
int printedPage(const Stack& stack, int sheet, bool back);
// Takes one stack option of a simulator's command line (--sheets N,
// --paper NAME, --jam-at K, --duplex, --simplex), the value from argv[i + 1]
// where it has one, and advances i past what it took. 1: taken; 0: not such
// an option; -1: a bad value, which it names on stderr after `program`.
int stackOption(int argc, char** argv, int& i, Stack& stack, const char* program);
constexpr const char* kStackUsage = "[--sheets N] [--duplex|--simplex] [--paper a4|letter|legal|WxH] [--jam-at K]";

// Pixels that `um` micrometres span at `dpi`, rounded to the nearest.
unsigned pixelsFor(int um, unsigned dpi);

// Neutral brightness and contrast; both levels run from 0 to 100 (larger values count as 100).
constexpr int kNeutralLevel = 50;

struct Scan {
    int page = 1;                   // the number printed on the side scanned
    Paper paper = kA4;
    unsigned xRes = 300, yRes = 300; // dots per inch
    unsigned x = 0, y = 0;          // the area's top left corner, pixels at the resolution
    unsigned width = 0, height = 0; // the area's size in pixels
    int depth = 24;                 // 1 lineart (1 = black, MSB first), 8 grey, 24 RGB
    int brightness = kNeutralLevel, contrast = kNeutralLevel;
};

// A scan of `depth` at `res` dpi both ways of the area at (x, y), width x height pixels.
Scan areaScan(int depth, unsigned res, unsigned x, unsigned y, unsigned width, unsigned height);

// Whether a scanner with this bed can scan it: resolutions within range, a
// non-empty area that lies on the bed, a known depth. Else the reason.
std::optional<std::string> unscannable(const Scan& s, Paper bed = kBed);

size_t bytesPerLine(const Scan& s);
size_t rawSize(const Scan& s); // bytesPerLine x height

// Rows of a scan, made on demand, so a large page never needs its whole
// raster in memory. The document's layout is worked out once.
class Renderer {
public:
    explicit Renderer(const Scan& s);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    const Scan& scan() const;
    // Rows [first, first + count) into `out` (count x bytesPerLine bytes).
    void rows(unsigned first, unsigned count, uint8_t* out) const;
    // Bytes [offset, offset + n) of the raw scan, rows in order.
    void bytes(size_t offset, size_t n, uint8_t* out) const;

private:
    struct Impl;
    Impl* impl_;
};

// The whole raw scan: rows top to bottom, bytesPerLine() each.
std::vector<uint8_t> raw(const Scan& s);
// The scan as a JPEG file (grey for depth 8, RGB for 24; the density says
// the resolution). Lineart is never compressed: depth 1 gives raw().
std::vector<uint8_t> jpeg(const Scan& s, int quality);
constexpr int kDefaultQuality = 70;

// A JPEG file decoded as libjpeg-turbo decodes it by default, so that a page
// sent as JPEG compares with the expected scan (decoded alike).
struct Decoded {
    unsigned width = 0, height = 0;
    int components = 0;
    int densityUnit = 0; // 1: dots per inch
    unsigned xDensity = 0, yDensity = 0;
    std::vector<uint8_t> pixels; // rows of width x components bytes
};
// Throws std::invalid_argument when `jpeg` is not a JPEG file.
Decoded decodeJpeg(const std::vector<uint8_t>& jpeg);

// A scan of the whole width of page `page` (0-based) at the resolution that
// fits it into `width` pixels, `height` rows from the top: a page of a given
// size for tests that need just some page data.
Scan fitted(int page, int width, int height);

// Raw RGB of fitted(page, width, height).
std::vector<uint8_t> rgb(int page, int width, int height);
// RGB of width x height pixels as a JPEG file in memory (baseline, or
// progressive); throws std::invalid_argument when the size does not match.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality = 90,
                                bool progressive = false);
// The same JPEG file with its frame header announcing another size, as a
// hostile scanner may send it: a few hundred bytes that claim any image.
std::vector<uint8_t> withAnnouncedSize(std::vector<uint8_t> jpeg, int width, int height);
// Page `page` (0-based) fitted to width x height: JPEG-encoded when `jpeg`, raw RGB otherwise.
std::vector<uint8_t> page(int page, bool jpeg, int width = 320, int height = 240);

} // namespace testpage

#endif
