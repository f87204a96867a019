/*
 * The backend's options as front ends set them, and as remote clients do
 * through saned: any word at all, and string buffers that hold no
 * terminator. Buffers are allocated at their exact size, so that a read or
 * write past them is a finding in the sanitizer build.
 */
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

using namespace zarv::sane;

// A heap buffer of exactly `n` bytes holding `bytes` (no terminator added).
std::unique_ptr<char[]> exactBuffer(const std::string& bytes, size_t n)
{
    // make_unique zeroes the array, so when `n` exceeds the given bytes the rest reads as
    // terminators. A buffer without a terminator needs `n` no larger than the byte count.
    auto b = std::make_unique<char[]>(n);
    std::memcpy(b.get(), bytes.data(), std::min(n, bytes.size()));
    return b;
}

// `size` is the true size of the allocation and may be below the option's own size: "ADF" is
// passed in 4 bytes although the source option is 11 long. The call then has to stop at the
// terminator to stay inside the buffer.
SANE_Status setString(Options& o, int opt, const std::string& bytes, size_t size, SANE_Int* info = nullptr)
{
    auto b = exactBuffer(bytes, size);
    return controlOption(o, opt, SANE_ACTION_SET_VALUE, b.get(), info, false);
}

std::string getString(Options& o, int opt)
{
    // The buffer is as large as the descriptor says, which is all the room a front end has to
    // provide.
    auto b = std::make_unique<char[]>(static_cast<size_t>(o.desc[opt].size));
    EXPECT_EQ(controlOption(o, opt, SANE_ACTION_GET_VALUE, b.get(), nullptr, false), SANE_STATUS_GOOD);
    // strnlen keeps this read inside the buffer even if the value came back without a terminator.
    return std::string(b.get(), strnlen(b.get(), static_cast<size_t>(o.desc[opt].size)));
}

SANE_Word getWord(Options& o, int opt)
{
    SANE_Word w = 0;
    EXPECT_EQ(controlOption(o, opt, SANE_ACTION_GET_VALUE, &w, nullptr, false), SANE_STATUS_GOOD);
    return w;
}

// Out-of-range words are accepted and moved to the nearest permitted value instead of being
// refused. Ranges clamp at their ends, while resolutions go to the closest list entry: 180 is 30
// from 150 and 20 from 200, so it becomes 200.
TEST(SaneOptions, ExtremeWordsAreFittedToTheirConstraint)
{
    const SANE_Word maxX = SANE_FIX(kMaxWidthMm), maxY = SANE_FIX(kMaxHeightMm);
    struct Case {
        int opt;
        bool feeder;
        SANE_Word value, want;
    } cases[] = {
        {OPT_RESOLUTION, false, INT_MIN, 75},   {OPT_RESOLUTION, false, -1, 75},
        {OPT_RESOLUTION, false, 0, 75},         {OPT_RESOLUTION, false, INT_MAX, 1200},
        {OPT_RESOLUTION, true, INT_MAX, 600},   {OPT_RESOLUTION, true, INT_MIN, 75},
        {OPT_RESOLUTION, false, 180, 200},      {OPT_RESOLUTION, false, 300, 300},
        {OPT_TL_X, false, INT_MIN, 0},          {OPT_TL_X, false, -1, 0},
        {OPT_TL_X, false, 0, 0},                {OPT_TL_X, false, INT_MAX, maxX},
        {OPT_TL_Y, false, INT_MIN, 0},          {OPT_TL_Y, false, INT_MAX, maxY},
        {OPT_BR_X, false, INT_MIN, 0},          {OPT_BR_X, false, INT_MAX, maxX},
        {OPT_BR_Y, false, -SANE_FIX(1), 0},     {OPT_BR_Y, false, INT_MAX, maxY},
        {OPT_BRIGHTNESS, false, INT_MIN, 0},    {OPT_BRIGHTNESS, false, INT_MAX, 100},
        {OPT_CONTRAST, false, -1, 0},           {OPT_CONTRAST, false, INT_MAX, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Options().desc[c.opt].name) + " " + std::to_string(c.value) +
                     (c.feeder ? " (feeder)" : ""));
        Options o;
        // The source has to be set before the value, because it selects the resolution list:
        // INT_MAX ends at 1200 on the flatbed but at 600 with the feeder.
        if (c.feeder) {
            ASSERT_EQ(setString(o, OPT_SOURCE, std::string("ADF") + '\0', 4), SANE_STATUS_GOOD);
        }
        SANE_Word v = c.value;
        // All bits of -1 are set, so if the call left info untouched, the inexact check below
        // would fail for values that fit exactly, such as 300.
        SANE_Int info = -1;
        ASSERT_EQ(controlOption(o, c.opt, SANE_ACTION_SET_VALUE, &v, &info, false), SANE_STATUS_GOOD);
        EXPECT_EQ(v, c.want) << "the fitted value goes back to the front end";
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.value != c.want);
        // Reads the option again, since the fitted value must be stored as well as written back to
        // the caller's word.
        EXPECT_EQ(getWord(o, c.opt), c.want);
    }
}

TEST(SaneOptions, StringsAreReadAndWrittenWithinTheOptionsSize)
{
    // Mode and source are 8 bytes ("Lineart", "Flatbed" and a terminator).
    struct Case {
        int opt;
        std::string bytes; // the buffer's bytes, the whole buffer
        SANE_Status want;
        const char* after; // the value read back
    } cases[] = {
        {OPT_MODE, std::string("Gray") + '\0', SANE_STATUS_GOOD, "Gray"},
        {OPT_MODE, std::string("lineart") + '\0', SANE_STATUS_GOOD, "Lineart"},
        {OPT_MODE, "GrayGray", SANE_STATUS_INVAL, "Color"},        // no terminator in its size
        {OPT_MODE, "Lineartx", SANE_STATUS_INVAL, "Color"},
        {OPT_MODE, std::string("Color\0xy", 8), SANE_STATUS_GOOD, "Color"},
        {OPT_MODE, std::string(1, '\0'), SANE_STATUS_INVAL, "Color"},
        {OPT_SOURCE, "Flatbed!", SANE_STATUS_INVAL, "Flatbed"},
        {OPT_SOURCE, std::string("ADF") + '\0', SANE_STATUS_GOOD, "ADF"},
        {OPT_SOURCE, "ADF DuplexX", SANE_STATUS_INVAL, "Flatbed"},
        {OPT_SOURCE, std::string("ADF Duplex") + '\0', SANE_STATUS_INVAL, "Flatbed"}, // not offered: no duplex
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Options o;
        // The cases depend on these sizes: "GrayGray" fills 8 bytes and "ADF DuplexX" fills 11,
        // which leaves neither room for a terminator.
        ASSERT_EQ(o.desc[c.opt].size, c.opt == OPT_MODE ? 8 : 11); // "Lineart", "ADF Duplex", terminated
        // The buffer is at least the option's size, so shorter cases are padded with zeros.
        // "Flatbed!" is therefore terminated in its 11 bytes and is refused as an unknown word,
        // not for its length.
        EXPECT_EQ(setString(o, c.opt, c.bytes, std::max(c.bytes.size(), size_t(o.desc[c.opt].size))), c.want);
        // A refused string leaves the default in place, and an accepted one reads back in the
        // list's own spelling: "lineart" returns as "Lineart".
        EXPECT_EQ(getString(o, c.opt), c.after);
    }
}

// The words of a list, without its length.
std::vector<SANE_Word> words(const SANE_Word* list)
{
    // A SANE word list holds its length in element 0, so {2, 110, 140} gives 110 and 140.
    return std::vector<SANE_Word>(list + 1, list + 1 + list[0]);
}

std::vector<std::string> strings(const SANE_String_Const* list)
{
    std::vector<std::string> v;
    // A SANE string list has no length; a null pointer ends it.
    for (; *list; ++list)
        v.emplace_back(*list);
    return v;
}

TEST(SaneOptions, ConstraintsFollowWhatTheScannerCanDo)
{
    using S = std::vector<std::string>;
    using W = std::vector<SANE_Word>;
    Features legal; // a legal-size duplex scanner of 100 to 600 dpi without colour
    legal.colour = false;
    legal.minResolution = 100;
    legal.maxResolution = 600;
    legal.widthMm = 215.9;
    legal.heightMm = 355.6;
    legal.duplex = true;
    // Only the flatbed is taken away, so the other expectations of this case show the defaults of
    // Features.
    Features feederOnly;
    feederOnly.flatbed = false;
    // None of the usual steps lies between 110 and 140, so the two ends of the range are offered
    // instead.
    Features odd; // a range between the usual steps
    odd.minResolution = 110;
    odd.maxResolution = 140;
    struct Case {
        const char* name;
        Features f;
        S modes, sources;
        W flatbed, feeder;
        double heightMm;
        const char* mode;
        const char* source;
    } cases[] = {
        {"legal duplex grey", legal, {"Lineart", "Gray"}, {"Flatbed", "ADF", "ADF Duplex"}, {100, 150, 200, 300, 600},
         {100, 150, 200, 300, 600}, 355.6, "Gray", "Flatbed"},
        {"feeder only", feederOnly, {"Lineart", "Gray", "Color"}, {"ADF"}, {75, 100, 150, 200, 300, 600, 1200},
         {75, 100, 150, 200, 300, 600}, 297.0, "Color", "ADF"},
        {"no usual step", odd, {"Lineart", "Gray", "Color"}, {"Flatbed", "ADF"}, {110, 140}, {110, 140}, 297.0,
         "Color", "Flatbed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        // adopt() rebuilds the lists and also the current values, so the checks below read
        // defaults that fit this scanner: without colour the mode is "Gray", and without a flatbed
        // the source is "ADF".
        o.adopt(c.f);
        EXPECT_EQ(strings(o.desc[OPT_MODE].constraint.string_list), c.modes);
        EXPECT_EQ(strings(o.desc[OPT_SOURCE].constraint.string_list), c.sources);
        EXPECT_EQ(words(o.resolutions), c.flatbed);
        EXPECT_EQ(words(o.feederResolutions), c.feeder);
        EXPECT_EQ(o.desc[OPT_BR_Y].constraint.range->max, SANE_FIX(c.heightMm));
        EXPECT_EQ(getWord(o, OPT_BR_Y), SANE_FIX(c.heightMm)) << "the whole bed by default";
        EXPECT_EQ(getString(o, OPT_MODE), c.mode);
        EXPECT_EQ(getString(o, OPT_SOURCE), c.source);
        // What the scanner cannot do is refused, and a value past its bed is fitted.
        EXPECT_EQ(setString(o, OPT_MODE, std::string("Color") + '\0', 8), c.f.colour ? SANE_STATUS_GOOD : SANE_STATUS_INVAL);
        // 400 mm is beyond the tallest bed in the table, 355.6 mm, so every case has to clamp it.
        SANE_Word y = SANE_FIX(400.0);
        EXPECT_EQ(controlOption(o, OPT_BR_Y, SANE_ACTION_SET_VALUE, &y, nullptr, false), SANE_STATUS_GOOD);
        EXPECT_EQ(y, SANE_FIX(c.heightMm));
    }
}

TEST(SaneOptions, ModeAndSourceChangeWhatElseIsOffered)
{
    Options o;
    // 1200 is offered by the flatbed but not by the feeder, so the change of source below has to
    // move it.
    SANE_Word dpi = 1200;
    ASSERT_EQ(controlOption(o, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &dpi, nullptr, false), SANE_STATUS_GOOD);
    SANE_Int info = 0;
    ASSERT_EQ(setString(o, OPT_SOURCE, std::string("ADF") + '\0', 4, &info), SANE_STATUS_GOOD);
    // Compares the whole word, so the moved resolution is announced through the reload flags and
    // not as an inexact value.
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS | SANE_INFO_RELOAD_OPTIONS);
    EXPECT_EQ(getWord(o, OPT_RESOLUTION), 600) << "the feeder's nearest resolution";
    // Element 0 is the count: 75, 100, 150, 200, 300 and 600 for the feeder.
    EXPECT_EQ(o.desc[OPT_RESOLUTION].constraint.word_list[0], 6);

    ASSERT_EQ(setString(o, OPT_MODE, std::string("Lineart") + '\0', 8, &info), SANE_STATUS_GOOD);
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(o.desc[OPT_CONTRAST].cap));
    SANE_Word level = 10;
    // 10 lies within the contrast range, so the refusal comes from the option being inactive in
    // Lineart.
    EXPECT_EQ(controlOption(o, OPT_CONTRAST, SANE_ACTION_SET_VALUE, &level, nullptr, false), SANE_STATUS_INVAL);
    // Setting the value it has already asks for no reload.
    ASSERT_EQ(setString(o, OPT_MODE, std::string("Lineart") + '\0', 8, &info), SANE_STATUS_GOOD);
    // The variable is reused from the calls above, so the call must write 0 and not merely add
    // flags.
    EXPECT_EQ(info, 0);
}

TEST(SaneOptions, RefusedActions)
{
    // 100 is a resolution the flatbed offers, so the busy case is refused for its state and not
    // for its value.
    SANE_Word w = 100;
    struct Case {
        const char* name;
        int opt;
        // SANE defines the actions 0 to 2, so the cast of 3 in the table gives one that does not
        // exist.
        SANE_Action action;
        void* value;
        bool busy;
        SANE_Status want;
    } cases[] = {
        {"option below the table", -1, SANE_ACTION_GET_VALUE, &w, false, SANE_STATUS_INVAL},
        {"option past the table", NUM_OPTIONS, SANE_ACTION_GET_VALUE, &w, false, SANE_STATUS_INVAL},
        {"no value", OPT_RESOLUTION, SANE_ACTION_GET_VALUE, nullptr, false, SANE_STATUS_INVAL},
        {"a group", OPT_GEOMETRY_GROUP, SANE_ACTION_GET_VALUE, &w, false, SANE_STATUS_INVAL},
        {"automatic value", OPT_RESOLUTION, SANE_ACTION_SET_AUTO, &w, false, SANE_STATUS_INVAL},
        {"unknown action", OPT_RESOLUTION, static_cast<SANE_Action>(3), &w, false, SANE_STATUS_INVAL},
        {"setting the count", OPT_NUM_OPTS, SANE_ACTION_SET_VALUE, &w, false, SANE_STATUS_INVAL},
        {"setting while a page is read", OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &w, true, SANE_STATUS_DEVICE_BUSY},
    };
    for (const auto& c : cases) {
        Options o;
        SANE_Int info = -1;
        EXPECT_EQ(controlOption(o, c.opt, c.action, c.value, &info, c.busy), c.want) << c.name;
        // A refused call still has to clear info: it starts at -1, which a front end would read as
        // every flag set.
        EXPECT_EQ(info, 0) << c.name;
        EXPECT_EQ(o.values.resolution, kDefaultResolution) << c.name;
    }
    Options o;
    // The option count can be read although setting it is refused above.
    EXPECT_EQ(getWord(o, OPT_NUM_OPTS), NUM_OPTIONS);
}

} // namespace
