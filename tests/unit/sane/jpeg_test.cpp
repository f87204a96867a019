/*
 * Page decoding within limits: an image that announces more pixels than
 * the limits allow, or needs more working memory than they give, is
 * refused before its lines are decoded; one within them decodes whole.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpegstream.h"
#include "testpage.h"

namespace {

using zarv::sane::JpegLimits;
using zarv::sane::JpegStream;
using Bytes = std::vector<uint8_t>;

Bytes jpeg(int w, int h, bool progressive)
{
    return testpage::encodeJpeg(testpage::rgb(0, w, h), w, h, 90, progressive);
}

TEST(SaneJpeg, PagesBeyondTheLimitsAreRefused)
{
    struct Case {
        const char* name;
        Bytes data;
        JpegLimits limits;
        bool refused;
        int lines; // decoded lines
    } cases[] = {
        {"progressive, announcing 65500x65500", testpage::withAnnouncedSize(jpeg(16, 16, true), 65500, 65500),
         {300, 300, 0}, true, 0},
        {"baseline, one row too many", testpage::withAnnouncedSize(jpeg(64, 48, false), 64, 301), {300, 300, 0},
         true, 0},
        {"baseline, one column too many", testpage::withAnnouncedSize(jpeg(64, 48, false), 301, 48), {300, 300, 0},
         true, 0},
        {"progressive, more memory than the cap", jpeg(512, 512, true), {600, 600, 1 << 18}, true, 0},
        {"progressive, within the limits", jpeg(64, 48, true), {64, 48, 0}, false, 48},
        {"baseline, within the limits", jpeg(64, 48, false), {64, 48, 0}, false, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JpegStream j(c.limits);
        j.feed(c.data.data(), c.data.size());
        j.finish();
        std::vector<uint8_t> line;
        int lines = 0;
        while (lines < 100000 && j.nextLine(line))
            ++lines;
        EXPECT_EQ(j.refused(), c.refused) << j.error();
        EXPECT_EQ(j.failed(), c.refused) << j.error();
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(j.done());
    }
}

} // namespace
