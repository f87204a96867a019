/*
 * What a scan with given option values is: the settings the daemon locks
 * the scanner with, and the parameters the front end is told. The area is
 * taken between its two corners whichever way round they are, and is at
 * least one pixel each way.
 */
#include <cmath>

#include "backend.h"

namespace zarv::sane {

namespace {

constexpr double kMmPerInch = 25.4;

int toPixels(SANE_Fixed mm, int dpi)
{
    return static_cast<int>(std::lround(SANE_UNFIX(mm) * dpi / kMmPerInch));
}

} // namespace

ScanShape shapeOf(const Values& v)
{
    ScanShape s;
    int x0 = toPixels(std::min(v.tlx, v.brx), v.resolution);
    int x1 = toPixels(std::max(v.tlx, v.brx), v.resolution);
    int y0 = toPixels(std::min(v.tly, v.bry), v.resolution);
    int y1 = toPixels(std::max(v.tly, v.bry), v.resolution);
    int width = std::max(x1 - x0, 1), height = std::max(y1 - y0, 1);

    zarv::client::ScanSettings st;
    st.bitDepth = v.mode == MODE_LINEART ? 1 : v.mode == MODE_GRAY ? 8 : 24;
    // Black and white goes uncompressed; grey and colour as JPEG, which the
    // backend decodes. Whatever the scanner sends is taken by its content.
    st.compression = v.mode == MODE_LINEART ? COMPRESSION_NONE : COMPRESSION_JPEG;
    st.width = static_cast<unsigned>(width);
    st.height = static_cast<unsigned>(height);
    st.xStart = static_cast<unsigned>(x0);
    st.yStart = static_cast<unsigned>(y0);
    st.xResolution = st.yResolution = static_cast<unsigned short>(v.resolution);
    st.feeder = v.source != SOURCE_FLATBED;
    st.multiPage = false; // one sheet per start: a front end asks page by page
    st.brightness = static_cast<unsigned char>(v.brightness);
    st.contrast = static_cast<unsigned char>(v.mode == MODE_LINEART ? kDefaultLevel : v.contrast);
    s.info = zarv::client::toSettingInfo(st);

    SANE_Parameters& p = s.params;
    p.format = v.mode == MODE_COLOR ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = v.mode == MODE_LINEART ? 1 : 8;
    p.pixels_per_line = width;
    p.lines = height;
    p.bytes_per_line = v.mode == MODE_LINEART ? (width + 7) / 8 : v.mode == MODE_GRAY ? width : width * 3;
    return s;
}

bool sameSettings(const SettingInfo& a, const SettingInfo& b)
{
    return a.bitDepth == b.bitDepth && a.compType == b.compType && a.width == b.width &&
           a.height == b.height && a.xStart == b.xStart && a.yStart == b.yStart &&
           a.xResolution == b.xResolution && a.yResolution == b.yResolution &&
           a.feederEnabled == b.feederEnabled && a.BrightnessParam == b.BrightnessParam &&
           a.ContrastParam == b.ContrastParam && a.isClient == b.isClient;
}

} // namespace zarv::sane
