/*
 * Copying a page out of its spool file. The daemon has closed a page's
 * spool file by the time the record reply that begins the next page (or
 * ends the job) arrives, so the copy reads a finished file.
 */
#include "pagecopy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "spoolfile.h"

namespace zarvscan {

namespace {

// The JFIF APP0 segment: FF E0, its length (16), "JFIF\0", version 1.1,
// then the unit (1: dots per inch) and the two densities, big-endian.
constexpr size_t kApp0At = 2;
// Offsets from the start of the file. The segment follows the two-byte FF D8 marker, so it begins
// at 2; its own marker takes 2 bytes and its length counts 16 more, which puts the end at 20.
constexpr size_t kUnitAt = 13, kXDensityAt = 14, kYDensityAt = 16, kApp0End = 20;
// Unit and densities are zero here, so setJpegDensity finds no density in a freshly inserted
// header and fills in the scan resolution.
constexpr uint8_t kJfifApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kDotsPerInch = 1;

// Looks only directly behind the start marker. The size test comes first because it guards the
// indexing here and, for the caller, every density offset; the 5 bytes compared include the
// closing zero.
bool hasJfifApp0(const std::vector<uint8_t>& j) {
    return j.size() >= kApp0End && j[2] == 0xFF && j[3] == 0xE0 && std::memcmp(&j[6], "JFIF", 5) == 0;
}

// High byte first: 300 is stored as 01 2C. Bits above the low 16 are dropped.
void put16(std::vector<uint8_t>& j, size_t at, unsigned v) {
    j[at] = static_cast<uint8_t>(v >> 8);
    j[at + 1] = static_cast<uint8_t>(v);
}

std::string depthText(int depth) {
    return depth == 1 ? "1 bit per pixel (lineart, 1 is black)" : depth == 8 ? "8 bits per pixel (grey)"
                                                                             : "24 bits per pixel (RGB)";
}

// "P4", "P5" or "P6", the size and (but for lineart) the largest value.
std::string pnmHeader(const PageShape& s, unsigned rows) {
    std::string size = std::to_string(s.width) + " " + std::to_string(rows) + "\n";
    // A P4 header has no largest value, and P4 also takes 1 as black, so lineart rows go out
    // without being inverted.
    if (s.depth == 1) return "P4\n" + size;
    return (s.depth == 8 ? "P5\n" : "P6\n") + size + "255\n";
}

// `ok` tells only whether the file opened. A read that ends early just gives fewer bytes, which
// copyPage notices by comparing them with page.expected.
std::vector<uint8_t> readSpool(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Lineart rows are padded to a whole byte: 2550 pixels take 2557 / 8 = 319 bytes. The same width
// takes 2550 bytes in grey and 7650 in RGB.
size_t rawBytesPerLine(const PageShape& s) {
    return s.depth == 1 ? (s.width + 7) / 8 : static_cast<size_t>(s.width) * (s.depth == 8 ? 1 : 3);
}

size_t rawPageSize(const PageShape& s) { return rawBytesPerLine(s) * s.height; }

void setJpegDensity(std::vector<uint8_t>& jpeg, unsigned xRes, unsigned yRes) {
    if (!zarv::client::looksLikeJpeg(jpeg.data(), jpeg.size())) return;
    // Inserted, not overwritten, so the segments that followed the start marker move back by 18
    // bytes and stay intact. From here on the file has at least 20 bytes.
    if (!hasJfifApp0(jpeg)) jpeg.insert(jpeg.begin() + kApp0At, std::begin(kJfifApp0), std::end(kJfifApp0));
    // All three must be non-zero to count. Densities with unit 0 state only a pixel aspect ratio,
    // so they are replaced too.
    bool given = jpeg[kUnitAt] != 0 && (jpeg[kXDensityAt] | jpeg[kXDensityAt + 1]) != 0 &&
                 (jpeg[kYDensityAt] | jpeg[kYDensityAt + 1]) != 0;
    if (given) return;
    jpeg[kUnitAt] = kDotsPerInch;
    put16(jpeg, kXDensityAt, xRes);
    put16(jpeg, kYDensityAt, yRes);
}

bool copyPage(PageFile& page, const PageNames& names, int number, const PageShape& shape, bool json) {
    // page.bytes stays -1, which the report takes as not copied, without the job counting as a
    // failed copy.
    if (page.expected == 0 && !page.incomplete) return true;
    // Page 2 would otherwise truncate the file that page 1 was just written to.
    if (number > 1 && names.onePage()) {
        std::cerr << "zarvscan: page " << number << " is not written: --output names one file, and the scanner "
                  << "sent more pages (name them with a pattern with %d)\n";
        return false;
    }
    bool ok = false;
    std::vector<uint8_t> data = readSpool(page.spool, ok);
    if (!ok) {
        std::cerr << "zarvscan: cannot read spool file " << page.spool << "\n";
        return false;
    }
    if (static_cast<long long>(data.size()) < page.expected)
        std::cerr << "zarvscan: warning: " << page.spool << " holds " << data.size() << " of " << page.expected
                  << " bytes\n";
    size_t line = rawBytesPerLine(shape);
    std::string header;
    if (zarv::client::looksLikeJpeg(data.data(), data.size())) {
        page.kind = PageKind::Jpeg;
        setJpegDensity(data, shape.xRes, shape.yRes);
    } else {
        // Rows come from the data received, not from shape.height, so a shorter page gets a true
        // header: 7,650,000 bytes at 7650 a row are 1000 rows.
        page.rows = line > 0 ? static_cast<unsigned>(data.size() / line) : 0;
        bool wholeRows = line > 0 && !data.empty() && data.size() % line == 0;
        // An incomplete page stays raw even if its bytes happen to fill whole rows.
        page.kind = wholeRows && !page.incomplete && names.wantsPnm() ? PageKind::Pnm : PageKind::Raw;
        if (page.kind == PageKind::Pnm) header = pnmHeader(shape, page.rows);
    }
    // The kind must be settled by now, since in a directory it decides the extension.
    page.out = names.name(number, page.kind);
    std::ofstream o(page.out, std::ios::binary | std::ios::trunc);
    o.write(header.data(), static_cast<std::streamsize>(header.size()));
    o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // caught by the test below.
    o.close();
    if (!o) {
        std::cerr << "zarvscan: cannot write " << page.out.string() << ": " << std::strerror(errno) << "\n";
        return false;
    }
    // Set only after a successful write. It counts an inserted JFIF segment but not the PNM
    // header.
    page.bytes = static_cast<long long>(data.size());
    if (!json)
        std::cout << "page " << number << ": " << data.size() << " bytes -> " << page.out.string()
                  << (page.incomplete ? " (incomplete)" : "") << "\n";
    if (page.kind == PageKind::Raw) {
        std::cerr << "zarvscan: " << page.out.string() << " holds raw data: ";
        if (line > 0 && data.size() % line == 0)
            std::cerr << shape.width << "x" << page.rows << " pixels, " << depthText(shape.depth) << ", rows of "
                      << line << " bytes\n";
        else
            std::cerr << data.size() << " bytes, not whole rows of " << shape.width << " pixels at "
                      << depthText(shape.depth) << "\n";
    }
    // Still a successful copy: the loss reaches the exit status through the job's dataLost, not
    // through this result.
    if (page.incomplete)
        std::cerr << "zarvscan: page " << number
                  << " is incomplete: not all of its data reached the spool file (is the disk of the scan "
                     "directory full?)\n";
    return true;
}

} // namespace zarvscan
