/*
 * Page conversion: spool bytes in, in pieces of any size, the client's
 * document out. Lossless outputs are decoded here and compared with the
 * page pixel for pixel.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "pages.h"
#include "testpage.h"

namespace zarv::escl {
namespace {

using Bytes = std::vector<uint8_t>;
// At one bit per pixel a line of 61 takes 8 bytes, with 3 padding bits in the last.
constexpr int kW = 61, kH = 23; // lines that end inside a byte

struct Made {
    std::string bytes;
    bool ok = false;
    bool through = false;
};

// Runs one page through a converter in pieces of `piece` bytes, the last one possibly shorter.
// With finish false the page is fed but not ended, which shows what goes out early. piece must not
// be 0, or the loop would not advance.
Made convert(const Bytes& page, PageShape shape, Format f, size_t piece, bool finish = true)
{
    Made m;
    // The sink writes into m, so m is declared first and outlives the converter. Returning true
    // lets the output go on.
    PageConverter c(shape, f, [&](const uint8_t* d, size_t n) {
        m.bytes.append(reinterpret_cast<const char*>(d), n);
        return true;
    });
    m.ok = true;
    for (size_t i = 0; i < page.size() && m.ok; i += piece)
        m.ok = c.feed(page.data() + i, std::min(piece, page.size() - i));
    if (finish)
        m.ok = m.ok && c.finish();
    m.through = c.passedThrough();
    return m;
}

// PNG as grey or RGB samples, 8 bits each.
Bytes pngPixels(const std::string& png, int& w, int& h, int& channels)
{
    // libpng's simplified reader needs a zeroed struct with its version set. If the start of the
    // read fails, the result is empty and w, h and channels keep the caller's values.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
        return {};
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    channels = (img.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    // PNG_IMAGE_SIZE is worked out from the format, so the format is set first: 61 x 23 in RGB
    // gives 4209 bytes. One-bit files are widened to 8-bit grey here too.
    img.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    Bytes out(PNG_IMAGE_SIZE(img));
    png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
    return out;
}

// Whether the IDAT chunks hold one complete zlib stream of `size` bytes,
// its checksum right (libpng's reader stops before the checksum).
bool idatInflates(const std::string& png, size_t size)
{
    std::string z;
    // Chunks start after the 8-byte signature, and each takes 12 bytes besides its data: length,
    // type and CRC. With n = 100 the next chunk is 112 bytes on.
    for (size_t at = 8; at + 12 <= png.size();) {
        auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
        // The length is big-endian; widening to size_t before the shift keeps a top byte of 0x80
        // or more out of the sign bit of int.
        size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
        if (png.compare(at + 4, 4, "IDAT") == 0)
            z.append(png, at + 8, n);
        at += n + 12;
    }
    // With one byte to spare, a stream one byte too long inflates to size + 1 and fails the length
    // check; a still longer one does not return Z_OK.
    Bytes out(size + 1);
    uLongf len = static_cast<uLongf>(out.size());
    return uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(z.data()), static_cast<uLong>(z.size())) ==
               Z_OK &&
           len == size;
}

TEST(Pages, RawPagesBecomeExactPngsInEveryMode)
{
    Bytes rgb = testpage::rgb(0, kW, kH);
    Bytes grey(static_cast<size_t>(kW) * kH), bits(static_cast<size_t>((kW + 7) / 8) * kH), bitsAsGrey(grey.size());
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // The value wraps past 255: the last pixel, x 60 and y 22, gives 262 and is stored as
            // 6.
            grey[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(x * 4 + y);
            bool black = (x + y) % 3 == 0;
            // The leftmost pixel is the highest bit: x = 10 goes to byte 1 of its line with mask
            // 0x20. A set bit is black, which the PNG must show as grey 0.
            if (black)
                bits[static_cast<size_t>(y) * ((kW + 7) / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            bitsAsGrey[static_cast<size_t>(y) * kW + x] = black ? 0 : 255;
        }
    struct Case {
        const char* name;
        ColorMode mode;
        Bytes page, want;
        int channels;
    } cases[] = {
        {"colour", ColorMode::Rgb24, rgb, rgb, 3},
        {"grey", ColorMode::Grayscale8, grey, grey, 1},
        {"black and white", ColorMode::BlackAndWhite1, bits, bitsAsGrey, 1},
    };
    for (const auto& c : cases) {
        // Pieces of 1 and 7 bytes split pixels and lines between feeds (a colour line is 183
        // bytes); 100000 is more than any of the three pages holds, so each then arrives in one
        // feed.
        for (size_t piece : {size_t(1), size_t(7), size_t(100000)}) {
            Made m = convert(c.page, PageShape{kW, kH, 100, c.mode}, Format::Png, piece);
            ASSERT_TRUE(m.ok) << c.name;
            int w = 0, h = 0, ch = 0;
            Bytes px = pngPixels(m.bytes, w, h, ch);
            EXPECT_EQ(w, kW) << c.name;
            EXPECT_EQ(h, kH) << c.name;
            EXPECT_EQ(ch, c.channels) << c.name;
            EXPECT_TRUE(px == c.want) << c.name << ", pieces of " << piece;
        }
    }
}

// Pages of many bands of rows, which are deflated apart and joined: the
// whole is one valid PNG of exactly the page. A client that takes the bytes
// at memory speed gets them stored (no smaller than the pixels); one that
// takes them slowly gets them compressed once it has been seen to be slow.
TEST(Pages, LargePngsAreExactAndCompressedOnlyForSlowClients)
{
    struct Case {
        const char* name;
        int depth, width, height;
        ColorMode mode;
        bool slowClient;
    } cases[] = {
        {"colour", 24, 1000, 1500, ColorMode::Rgb24, false},
        {"colour to a slow client", 24, 1000, 4000, ColorMode::Rgb24, true},
        {"grey", 8, 1001, 999, ColorMode::Grayscale8, false},
        {"black and white", 1, 3001, 997, ColorMode::BlackAndWhite1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testpage::Scan scan = testpage::areaScan(c.depth, 300, 0, 0, static_cast<unsigned>(c.width),
                                                 static_cast<unsigned>(c.height));
        Bytes page = testpage::raw(scan), want = page;
        if (c.depth == 1) { // set bits are black: grey 0
            size_t bpl = testpage::bytesPerLine(scan);
            want.assign(static_cast<size_t>(c.width) * c.height, 255);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x)
                    if (page[static_cast<size_t>(y) * bpl + x / 8] & (0x80 >> (x % 8)))
                        want[static_cast<size_t>(y) * c.width + x] = 0;
        }
        std::string png;
        PageConverter conv(PageShape{c.width, c.height, 300, c.mode}, Format::Png, [&](const uint8_t* d, size_t n) {
            // The sleep is n / 10 microseconds, so a block of 65536 bytes takes about 6.5 ms.
            if (c.slowClient) // about 10 MB a second
                std::this_thread::sleep_for(std::chrono::microseconds(n / 10));
            png.append(reinterpret_cast<const char*>(d), n);
            return true;
        });
        bool ok = true;
        for (size_t i = 0; i < page.size() && ok; i += 65536)
            ok = conv.feed(page.data() + i, std::min<size_t>(65536, page.size() - i));
        ASSERT_TRUE(ok && conv.finish());
        int w = 0, h = 0, ch = 0;
        Bytes px = pngPixels(png, w, h, ch);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(px == want) << "the pixels of the page";
        // Each PNG row carries a filter byte before its pixels, hence the + 1: 1000 colour pixels
        // by 1500 rows inflate to 3001 * 1500 = 4501500 bytes.
        EXPECT_TRUE(idatInflates(png, (testpage::bytesPerLine(scan) + 1) * static_cast<size_t>(c.height)));
        // Stored output exceeds the raw page through filter bytes and framing. The slow client's
        // page is 12 MB, so compression must bring it below 6 MB despite the stored beginning.
        if (c.slowClient)
            EXPECT_LT(png.size(), page.size() / 2); // the first MBs went stored
        else
            EXPECT_GT(png.size(), page.size());
    }
}

TEST(Pages, ShortPageIsFilledWithWhite)
{
    Bytes grey(static_cast<size_t>(kW) * 5, 0); // five black lines of 23
    Made m = convert(grey, PageShape{kW, kH, 100, ColorMode::Grayscale8}, Format::Png, 64);
    ASSERT_TRUE(m.ok);
    int w = 0, h = 0, ch = 0;
    Bytes px = pngPixels(m.bytes, w, h, ch);
    // The size is asserted first because the indexes below would run off an empty result. Index
    // 304 is the last pixel fed and 305 the first one filled in.
    ASSERT_EQ(px.size(), static_cast<size_t>(kW) * kH);
    EXPECT_EQ(px[static_cast<size_t>(kW) * 5 - 1], 0);
    EXPECT_EQ(px[static_cast<size_t>(kW) * 5], 255);
    EXPECT_EQ(px.back(), 255);
}

TEST(Pages, TheScannersJpegPassesThroughOnlyWhenItIsWhatWasAsked)
{
    Bytes rgb = testpage::rgb(1, kW, kH);
    Bytes jpeg = testpage::encodeJpeg(rgb, kW, kH);
    // The JPEG is colour, 61 x 23. Each row after the first changes one thing that is asked for,
    // so the picture has to be decoded and encoded anew.
    struct Case {
        const char* name;
        PageShape shape;
        Format format;
        bool through;
    } cases[] = {
        {"same size and kind", {kW, kH, 100, ColorMode::Rgb24}, Format::Jpeg, true},
        {"grey asked", {kW, kH, 100, ColorMode::Grayscale8}, Format::Jpeg, false},
        {"other size", {kW - 1, kH, 100, ColorMode::Rgb24}, Format::Jpeg, false},
        {"PNG asked", {kW, kH, 100, ColorMode::Rgb24}, Format::Png, false},
    };
    for (const auto& c : cases) {
        // Pieces of 5 bytes spread the JPEG's header over many feeds, so its size and kind cannot
        // be known from the first one.
        Made m = convert(jpeg, c.shape, c.format, 5);
        ASSERT_TRUE(m.ok) << c.name;
        EXPECT_EQ(m.through, c.through) << c.name;
        if (c.through)
            EXPECT_EQ(m.bytes, std::string(jpeg.begin(), jpeg.end())) << c.name;
        else
            EXPECT_NE(m.bytes, std::string(jpeg.begin(), jpeg.end())) << c.name;
    }
}

TEST(Pages, PdfIsOneCompleteDocumentMadeAtTheEnd)
{
    Bytes rgb = testpage::rgb(2, kW, kH);
    // All 4209 bytes are fed but finish is left out, so the converter has the full pixel data and
    // must still hold the document back.
    Made partial = convert(rgb, PageShape{kW, kH, 100, ColorMode::Rgb24}, Format::Pdf, 300, false);
    EXPECT_TRUE(partial.bytes.empty()) << "nothing goes out before the page is whole";
    Made m = convert(rgb, PageShape{kW, kH, 100, ColorMode::Rgb24}, Format::Pdf, 300);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.bytes.rfind("%PDF-", 0), 0u);
    // The search starts 8 bytes before the end, so at most 3 bytes, such as a line end, may follow
    // the marker.
    EXPECT_NE(m.bytes.find("%%EOF", m.bytes.size() - 8), std::string::npos);
    EXPECT_NE(m.bytes.find("/DCTDecode"), std::string::npos) << "the page image is a JPEG";
}

TEST(Pages, APdfPageHoldsTheScannersJpegAndLeavesInBlocks)
{
    constexpr int w = 1600, h = 1200;
    Bytes jpeg = testpage::encodeJpeg(testpage::rgb(0, w, h), w, h, 95);
    // More than 200000 bytes also means at least four feeds of 65536 below.
    ASSERT_GT(jpeg.size(), 200000u) << "the page must be larger than a few blocks";
    for (bool keep : {false, true}) {
        std::string pdf;
        size_t calls = 0, largest = 0;
        PageConverter c(PageShape{w, h, 300, ColorMode::Rgb24}, Format::Pdf, [&](const uint8_t* d, size_t n) {
            pdf.append(reinterpret_cast<const char*>(d), n);
            ++calls;
            largest = std::max(largest, n);
            return true;
        });
        c.keepJpeg(keep);
        for (size_t i = 0; i < jpeg.size(); i += 65536)
            ASSERT_TRUE(c.feed(jpeg.data() + i, std::min<size_t>(65536, jpeg.size() - i)));
        ASSERT_TRUE(c.finish());
        EXPECT_TRUE(c.passedThrough());
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
        EXPECT_NE(pdf.find(std::string(jpeg.begin(), jpeg.end())), std::string::npos)
            << "the page image is the scanner's JPEG, unchanged";
        EXPECT_GT(calls, 1u);
        EXPECT_LT(largest, pdf.size() / 2) << "the document goes out in blocks, not in one piece";
        EXPECT_EQ(c.jpeg() == jpeg, keep) << "the page's JPEG stays only when it is to be kept";
    }
}

TEST(Pages, ACombinedPdfHasEveryPageOrNothing)
{
    // The two pages differ in picture and width, so finding both JPEGs shows that neither was used
    // twice. makePdf takes pointers, so a and b have to stay alive across the call.
    PdfPage a{testpage::encodeJpeg(testpage::rgb(0, kW, kH), kW, kH), kW, kH, 100};
    PdfPage b{testpage::encodeJpeg(testpage::rgb(1, 2 * kW, kH), 2 * kW, kH), 2 * kW, kH, 100};
    Bytes made = makePdf({&a, &b});
    std::string pdf(made.begin(), made.end());
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(pdf.find("%%EOF", pdf.size() - 8), std::string::npos);
    EXPECT_NE(pdf.find(std::string(a.jpeg.begin(), a.jpeg.end())), std::string::npos);
    EXPECT_NE(pdf.find(std::string(b.jpeg.begin(), b.jpeg.end())), std::string::npos);
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos) << "two pages";

    PdfPage bad{Bytes(500, 0x55), kW, kH, 100}; // not a JPEG
    // One bad page voids the whole document; a PDF with just the good page could be taken for
    // complete.
    EXPECT_TRUE(makePdf({&a, &bad}).empty());
    EXPECT_TRUE(makePdf({}).empty());
}

TEST(Pages, AGoneClientStopsTheConversion)
{
    Bytes rgb = testpage::rgb(0, 400, 400);
    for (Format f : {Format::Png, Format::Jpeg, Format::Pdf}) {
        int calls = 0;
        PageConverter c(PageShape{400, 400, 100, ColorMode::Rgb24}, f, [&](const uint8_t*, size_t) {
            ++calls;
            return false;
        });
        bool ok = true;
        // A format that writes during feed stops this loop at the refusal. The PDF goes out at the
        // end and meets it in finish, so the check below joins both results.
        for (size_t i = 0; i < rgb.size() && ok; i += 4096)
            ok = c.feed(rgb.data() + i, std::min<size_t>(4096, rgb.size() - i));
        EXPECT_FALSE(ok && c.finish()) << formatMime(f);
        EXPECT_EQ(calls, 1) << formatMime(f) << ": no more output after the first refusal";
    }
}

} // namespace
} // namespace zarv::escl
