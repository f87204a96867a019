/*
 * The scanned document as a pure function of the scan settings: sizes and
 * depths, that an area is the same part of the page as in a scan of the
 * whole, that the resolution decides what detail shows, and what brightness
 * and contrast do. Points on the sheet are named in millimetres, as printed.
 */
#include "testpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testpage::Scan;
using Bytes = std::vector<uint8_t>;

using testpage::areaScan;

unsigned px(double mm, unsigned dpi) { return static_cast<unsigned>(mm * dpi / 25.4); }

// Pixel (col, row) of a raw scan as a grey level (lineart: 0 black, 255 white).
int greyAt(const Scan& s, const Bytes& raw, unsigned col, unsigned row)
{
    size_t bpl = testpage::bytesPerLine(s);
    const uint8_t* line = &raw[row * bpl];
    switch (s.depth) {
    case 1: return line[col / 8] & (0x80 >> (col % 8)) ? 0 : 255;
    case 8: return line[col];
    default: return (line[col * 3] * 299 + line[col * 3 + 1] * 587 + line[col * 3 + 2] * 114 + 500) / 1000;
    }
}

TEST(TestPage, SizeAndDepthOfRawAndJpegScans)
{
    struct Case {
        int depth;
        unsigned width, height;
        size_t bytesPerLine;
        int components; // of the JPEG file; 0: lineart stays raw
    } cases[] = {
        {1, 13, 5, 2, 0},
        {1, 16, 3, 2, 0},
        {8, 13, 5, 13, 1},
        {24, 13, 5, 39, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        Scan s = areaScan(c.depth, 150, 200, 300, c.width, c.height);
        s.yRes = 300;
        EXPECT_EQ(testpage::bytesPerLine(s), c.bytesPerLine);
        Bytes raw = testpage::raw(s);
        EXPECT_EQ(raw.size(), c.bytesPerLine * c.height);
        Bytes jpg = testpage::jpeg(s, 80);
        if (c.components == 0) {
            EXPECT_EQ(jpg, raw);
            continue;
        }
        testpage::Decoded d = testpage::decodeJpeg(jpg);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.components, c.components);
        EXPECT_EQ(d.densityUnit, 1) << "dots per inch";
        EXPECT_EQ(d.xDensity, 150u) << "the density says the resolution";
        EXPECT_EQ(d.yDensity, 300u);
        EXPECT_THROW(testpage::decodeJpeg(Bytes(jpg.begin(), jpg.begin() + 40)), std::invalid_argument);
    }
}

TEST(TestPage, JpegDecodesCloseToTheRawScan)
{
    for (int depth : {8, 24}) {
        Scan s = areaScan(depth, 100, 0, px(255, 100), px(210, 100), 60); // the colour strip
        Bytes raw = testpage::raw(s);
        testpage::Decoded d = testpage::decodeJpeg(testpage::jpeg(s, 90));
        ASSERT_EQ(d.pixels.size(), raw.size());
        long sum = 0;
        for (size_t i = 0; i < raw.size(); ++i)
            sum += std::abs(int(raw[i]) - int(d.pixels[i]));
        EXPECT_LT(double(sum) / raw.size(), 4.0) << depth;
    }
}

// An area is the same part of the page as in a scan of a larger area
// around it, at every depth and with uneven resolutions.
TEST(TestPage, AreaIsThatPartOfTheLargerScan)
{
    struct Case {
        int depth;
        unsigned xRes, yRes, x, y, w, h;
    } cases[] = {
        {24, 150, 150, 37, 51, 90, 70},
        {8, 300, 150, 500, 20, 123, 45},
        {1, 200, 300, 203, 1200, 61, 33}, // text, starting mid-byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        Scan part = areaScan(c.depth, c.xRes, c.x, c.y, c.w, c.h);
        part.yRes = c.yRes;
        Scan whole = part;
        whole.x = c.x - 30, whole.y = c.y - 20, whole.width = c.w + 60, whole.height = c.h + 40;
        Bytes a = testpage::raw(part), b = testpage::raw(whole);
        int differ = 0;
        for (unsigned row = 0; row < c.h; ++row)
            for (unsigned col = 0; col < c.w; ++col)
                differ += greyAt(part, a, col, row) != greyAt(whole, b, col + 30, row + 20);
        EXPECT_EQ(differ, 0);
        if (c.depth == 24) {
            Bytes wholeRow(b.begin() + (20 * (c.w + 60) + 30) * 3, b.begin() + (20 * (c.w + 60) + 30 + c.w) * 3);
            EXPECT_EQ(Bytes(a.begin(), a.begin() + c.w * 3), wholeRow) << "colours as printed";
        }
    }
}

TEST(TestPage, RowsOnDemandMatchTheWholeScan)
{
    Scan s = areaScan(24, 100, 5, 7, 33, 20);
    Bytes whole = testpage::raw(s);
    testpage::Renderer r(s);
    for (auto [offset, n] : {std::pair<size_t, size_t>{0, 99}, {98, 1}, {50, 400}, {1979 - 13, 13}}) {
        Bytes part(n);
        r.bytes(offset, n, part.data());
        EXPECT_EQ(part, Bytes(whole.begin() + offset, whole.begin() + offset + n)) << offset;
    }
}

// The sheet spans pixelsFor(210 mm) columns at every resolution, the white
// lid beyond it; the line pairs at 4 per millimetre show as five bars only
// at a resolution that resolves them.
TEST(TestPage, ResolutionDecidesSizeAndVisibleDetail)
{
    constexpr unsigned kLid = 255;
    struct Case {
        unsigned res;
        bool pairsShow;
    } cases[] = {{75, false}, {150, false}, {300, true}, {600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.res);
        unsigned edge = testpage::pixelsFor(210000, c.res);
        Scan row = areaScan(24, c.res, edge - 2, px(150, c.res), 4, 1);
        Bytes r = testpage::raw(row);
        EXPECT_NE(greyAt(row, r, 1, 0), int(kLid)) << "the sheet's last column";
        EXPECT_EQ(greyAt(row, r, 2, 0), int(kLid)) << "the lid";

        // The group of 4 line pairs per mm: five bars of 0.125 mm from 72 mm
        // across, at 229 mm down.
        Scan target = areaScan(8, c.res, px(71, c.res), px(229, c.res), px(4, c.res), 1);
        Bytes t = testpage::raw(target);
        int runs = 0;
        for (unsigned col = 0; col < target.width; ++col)
            runs += greyAt(target, t, col, 0) < 128 && (col == 0 || greyAt(target, t, col - 1, 0) >= 128);
        EXPECT_EQ(runs == 5, c.pairsShow) << runs << " dark runs";
    }
}

TEST(TestPage, BrightnessAndContrast)
{
    // A row through the heading bar (ink) and the paper beside it.
    const Scan plain = areaScan(24, 100, 0, px(19, 100), px(180, 100), 1);
    const unsigned inkCol = px(60, 100), paperCol = px(150, 100);
    auto levels = [&](int brightness, int contrast) {
        Scan s = plain;
        s.brightness = brightness, s.contrast = contrast;
        Bytes r = testpage::raw(s);
        return std::pair{greyAt(s, r, inkCol, 0), greyAt(s, r, paperCol, 0)};
    };
    Bytes neutral = testpage::raw(plain);
    EXPECT_EQ(Bytes(neutral.begin() + paperCol * 3, neutral.begin() + paperCol * 3 + 3), (Bytes{250, 248, 240}))
        << "neutral levels keep the paper's colour";
    auto [ink, paper] = levels(50, 50);
    EXPECT_LT(ink, 60);
    struct Case {
        int brightness, contrast;
        bool brighter, moreContrast; // than neutral
    } cases[] = {
        {90, 50, true, false},
        {10, 50, false, false},
        {50, 100, false, true},
        {50, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.brightness << "/" << c.contrast);
        auto [i, p] = levels(c.brightness, c.contrast);
        if (c.brightness != 50) {
            EXPECT_EQ(i > ink && p >= paper, c.brighter);
            EXPECT_EQ(i < ink && p < paper, !c.brighter);
        } else {
            EXPECT_EQ(p - i > paper - ink, c.moreContrast);
            EXPECT_EQ(p - i < paper - ink, !c.moreContrast);
        }
    }
    Scan white = plain;
    white.brightness = 255; // beyond 100 counts as 100
    Scan hundred = plain;
    hundred.brightness = 100;
    EXPECT_EQ(testpage::raw(white), testpage::raw(hundred));
    // Lineart is thresholded after the levels: paper white, and black when
    // darkened far enough.
    Scan line = areaScan(1, 100, 0, px(19, 100), px(180, 100), 1);
    Bytes l = testpage::raw(line);
    EXPECT_EQ(greyAt(line, l, paperCol, 0), 255);
    EXPECT_EQ(greyAt(line, l, inkCol, 0), 0);
    line.brightness = line.contrast = 0;
    l = testpage::raw(line);
    EXPECT_EQ(greyAt(line, l, paperCol, 0), 0);
}

TEST(TestPage, EachPageShowsItsNumber)
{
    Scan top = areaScan(24, 75, 0, 0, 620, 110);
    Bytes first = testpage::raw(top);
    top.page = 2;
    EXPECT_NE(testpage::raw(top), first);
    top.page = 1;
    EXPECT_EQ(testpage::raw(top), first) << "the same settings, the same bytes";
}

TEST(TestPage, WhatCannotBeScanned)
{
    struct Case {
        const char* what;
        Scan s;
        bool scannable;
    } cases[] = {
        {"the whole legal bed at 300 dpi", areaScan(24, 300, 0, 0, 2550, 4200), true},
        {"A4 at 1200 dpi", areaScan(8, 1200, 0, 0, 9921, 14031), true},
        {"75 dpi", areaScan(1, 75, 0, 0, 10, 10), true},
        {"74 dpi", areaScan(24, 74, 0, 0, 10, 10), false},
        {"1201 dpi", areaScan(24, 1201, 0, 0, 10, 10), false},
        {"one column past the right edge", areaScan(24, 300, 2550, 0, 2, 10), false},
        {"past the foot", areaScan(24, 300, 0, 4100, 10, 200), false},
        {"an area beyond every count", areaScan(24, 300, 4294967295u, 0, 2, 10), false},
        {"no rows", areaScan(24, 300, 0, 0, 10, 0), false},
        {"16-bit", areaScan(16, 300, 0, 0, 10, 10), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!testpage::unscannable(c.s), c.scannable) << c.what;
}

TEST(TestPage, PaperNames)
{
    struct Case {
        const char* name;
        int w, h; // micrometres; 0: not a paper
    } cases[] = {
        {"a4", 210000, 297000}, {"letter", 215900, 279400}, {"legal", 215900, 355600},
        {"100x148", 100000, 148000}, {"99.5x120.25", 99500, 120250}, {"A4", 0, 0},
        {"100x", 0, 0}, {"100x148mm", 0, 0}, {"5x5", 0, 0},
    };
    for (const Case& c : cases) {
        auto p = testpage::paperNamed(c.name);
        EXPECT_EQ(p.has_value(), c.w != 0) << c.name;
        if (p && c.w) {
            EXPECT_EQ(p->widthUm, c.w) << c.name;
            EXPECT_EQ(p->heightUm, c.h) << c.name;
        }
    }
}

} // namespace
