/*
 * The option table: each row is one option as front ends see it and the
 * value it sets. Adding an option is adding a row (and its field in
 * Values); the descriptors, reading and setting all follow the table.
 *
 * Two states follow from the values rather than from a row: contrast means
 * nothing for black and white, and the feeder's resolutions stop at 600 dpi.
 * The constraints follow the scanner: the modes, sources, resolutions and
 * scan area it offers (a row names the full set; each handle offers its
 * scanner's part of it).
 */
#include "options.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sane/saneopts.h>

namespace zarv::sane {

namespace {

SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY,
                              SANE_VALUE_SCAN_MODE_COLOR, nullptr};
SANE_String_Const kSources[] = {"Flatbed", "ADF", "ADF Duplex", nullptr};
// The resolutions offered, as far as the scanner's range reaches. The
// feeder scans at most 600 dpi.
const int kResolutionSteps[] = {75, 100, 150, 200, 300, 600, 1200, 2400, 4800};
constexpr int kFeederMaxResolution = 600;
const SANE_Range kRangeLevel = {0, 100, 1};

constexpr SANE_Int kReloadAll = SANE_INFO_RELOAD_PARAMS | SANE_INFO_RELOAD_OPTIONS;

struct Row {
    const char* name = "";
    const char* title = "";
    const char* desc = "";
    SANE_Value_Type type = SANE_TYPE_GROUP;
    SANE_Unit unit = SANE_UNIT_NONE;
    int Values::*field = nullptr;        // the value it sets; none for groups and the count
    SANE_String_Const* strings = nullptr; // a string option's values; its field holds the index
    const SANE_Range* range = nullptr; // a fixed range; the scanner's resolutions and area are set per handle
    SANE_Int onChange = 0; // what a front end reloads when the value changes
};

constexpr Row group(const char* title)
{
    Row r;
    r.title = title;
    return r;
}

const Row kRows[NUM_OPTIONS] = {
    {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT},
    group(SANE_I18N("Scan mode")),
    {SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING, SANE_UNIT_NONE,
     &Values::mode, kModes, nullptr, kReloadAll},
    {SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION, SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT,
     SANE_UNIT_DPI, &Values::resolution, nullptr, nullptr, SANE_INFO_RELOAD_PARAMS},
    {SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, SANE_TYPE_STRING, SANE_UNIT_NONE,
     &Values::source, kSources, nullptr, kReloadAll},
    group(SANE_I18N("Geometry")),
    {SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, SANE_TYPE_FIXED, SANE_UNIT_MM,
     &Values::tlx, nullptr, nullptr, SANE_INFO_RELOAD_PARAMS},
    {SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, SANE_TYPE_FIXED, SANE_UNIT_MM,
     &Values::tly, nullptr, nullptr, SANE_INFO_RELOAD_PARAMS},
    {SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, SANE_TYPE_FIXED, SANE_UNIT_MM,
     &Values::brx, nullptr, nullptr, SANE_INFO_RELOAD_PARAMS},
    {SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, SANE_TYPE_FIXED, SANE_UNIT_MM,
     &Values::bry, nullptr, nullptr, SANE_INFO_RELOAD_PARAMS},
    group(SANE_I18N("Enhancement")),
    {SANE_NAME_BRIGHTNESS, SANE_TITLE_BRIGHTNESS, SANE_DESC_BRIGHTNESS, SANE_TYPE_INT, SANE_UNIT_NONE,
     &Values::brightness, nullptr, &kRangeLevel},
    {SANE_NAME_CONTRAST, SANE_TITLE_CONTRAST, SANE_DESC_CONTRAST, SANE_TYPE_INT, SANE_UNIT_NONE,
     &Values::contrast, nullptr, &kRangeLevel},
};

SANE_Option_Descriptor describe(const Row& r)
{
    SANE_Option_Descriptor d{};
    d.name = r.name;
    d.title = r.title;
    d.desc = r.desc;
    d.type = r.type;
    d.unit = r.unit;
    if (r.type == SANE_TYPE_GROUP)
        return d; // size 0, no capabilities, no constraint
    d.size = sizeof(SANE_Word);
    d.cap = r.field ? SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT : SANE_CAP_SOFT_DETECT;
    if (r.strings) {
        d.size = 0;
        for (const SANE_String_Const* p = r.strings; *p; ++p)
            d.size = std::max<SANE_Int>(d.size, static_cast<SANE_Int>(std::strlen(*p) + 1));
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = r.strings;
    } else if (r.range) {
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = r.range;
    }
    return d;
}

// The steps within [lo, hi], the list's length first; the range's ends
// themselves when no step lies within it.
void offerResolutions(SANE_Word* list, int lo, int hi)
{
    int n = 0;
    for (int r : kResolutionSteps)
        if (r >= lo && r <= hi && n < kMaxOfferedResolutions)
            list[++n] = r;
    if (n == 0) {
        list[++n] = lo;
        if (hi != lo)
            list[++n] = hi;
    }
    list[0] = n;
}

// The entries of the full list `all` that `offered` allows, terminated.
void offerStrings(SANE_String_Const* out, SANE_String_Const const* all, const bool* offered)
{
    int n = 0;
    for (int i = 0; all[i]; ++i)
        if (offered[i])
            out[n++] = all[i];
    out[n] = nullptr;
}

bool isOffered(SANE_String_Const const* offered, SANE_String_Const text)
{
    for (; *offered; ++offered)
        if (*offered == text)
            return true;
    return false;
}

// The first of the row's values that is offered.
int firstOffered(SANE_String_Const const* all, SANE_String_Const const* offered)
{
    for (int i = 0; all[i]; ++i)
        if (isOffered(offered, all[i]))
            return i;
    return 0;
}

void refresh(Options& o)
{
    SANE_Option_Descriptor& contrast = o.desc[OPT_CONTRAST];
    if (o.values.mode == MODE_LINEART)
        contrast.cap |= SANE_CAP_INACTIVE;
    else
        contrast.cap &= ~SANE_CAP_INACTIVE;
    const SANE_Word* list = o.values.source == SOURCE_FLATBED ? o.resolutions : o.feederResolutions;
    o.desc[OPT_RESOLUTION].constraint.word_list = list;
    // A resolution the feeder lacks becomes its nearest one.
    o.values.resolution = nearestInList(list, o.values.resolution);
}

// The index of the list's entry that the front end's text names, or -1.
// The text is read only within the option's size, terminated or not.
int indexOf(SANE_String_Const const* list, const char* text, SANE_Int size)
{
    size_t len = strnlen(text, static_cast<size_t>(size));
    for (int i = 0; list[i]; ++i)
        if (std::strlen(list[i]) == len && strncasecmp(list[i], text, len) == 0)
            return i;
    return -1;
}

SANE_Status getValue(const Options& o, SANE_Int n, void* value)
{
    const Row& row = kRows[n];
    if (!row.field) {
        SANE_Word count = NUM_OPTIONS;
        std::memcpy(value, &count, sizeof count);
    } else if (row.strings) {
        // Within the option's size, always terminated.
        const char* text = row.strings[o.values.*row.field];
        size_t len = std::min(std::strlen(text), static_cast<size_t>(o.desc[n].size) - 1);
        std::memcpy(value, text, len);
        static_cast<char*>(value)[len] = '\0';
    } else {
        std::memcpy(value, &(o.values.*row.field), sizeof(SANE_Word));
    }
    return SANE_STATUS_GOOD;
}

SANE_Status setValue(Options& o, SANE_Int n, void* value, SANE_Int* info)
{
    const Row& row = kRows[n];
    const SANE_Option_Descriptor& d = o.desc[n];
    int& field = o.values.*row.field;
    int before = field;
    SANE_Int flags = 0;
    if (row.strings) {
        int i = indexOf(row.strings, static_cast<const char*>(value), d.size);
        if (i < 0 || !isOffered(d.constraint.string_list, row.strings[i]))
            return SANE_STATUS_INVAL;
        field = i;
    } else {
        SANE_Word v;
        std::memcpy(&v, value, sizeof v);
        SANE_Word fitted = d.constraint_type == SANE_CONSTRAINT_WORD_LIST ? nearestInList(d.constraint.word_list, v)
                                                                          : clampToRange(*d.constraint.range, v);
        if (fitted != v) {
            flags |= SANE_INFO_INEXACT;
            std::memcpy(value, &fitted, sizeof fitted);
        }
        field = fitted;
    }
    if (field != before) {
        flags |= row.onChange;
        refresh(o);
    }
    if (info)
        *info = flags;
    return SANE_STATUS_GOOD;
}

} // namespace

Options::Options()
{
    for (int i = 0; i < NUM_OPTIONS; ++i)
        desc[i] = describe(kRows[i]);
    adopt(Features{});
}

void Options::adopt(const Features& f)
{
    features = f;
    int lo = std::max(f.minResolution, 1), hi = std::max(f.maxResolution, lo);
    offerResolutions(resolutions, lo, hi);
    offerResolutions(feederResolutions, lo, std::max(std::min(hi, kFeederMaxResolution), lo));
    desc[OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    desc[OPT_RESOLUTION].constraint.word_list = resolutions;

    // A bed of no size is one the scanner did not describe.
    double w = f.widthMm > 0 ? f.widthMm : kMaxWidthMm, h = f.heightMm > 0 ? f.heightMm : kMaxHeightMm;
    rangeX = {0, SANE_FIX(w), 0};
    rangeY = {0, SANE_FIX(h), 0};
    for (int n : {OPT_TL_X, OPT_BR_X, OPT_TL_Y, OPT_BR_Y}) {
        desc[n].constraint_type = SANE_CONSTRAINT_RANGE;
        desc[n].constraint.range = n == OPT_TL_X || n == OPT_BR_X ? &rangeX : &rangeY;
    }
    values.tlx = values.tly = 0;
    values.brx = rangeX.max;
    values.bry = rangeY.max;

    const bool modeOffered[] = {true, true, f.colour};
    offerStrings(modes, kModes, modeOffered);
    desc[OPT_MODE].constraint.string_list = modes;
    const bool sourceOffered[] = {f.flatbed || !f.feeder, f.feeder, f.feeder && f.duplex};
    offerStrings(sources, kSources, sourceOffered);
    desc[OPT_SOURCE].constraint.string_list = sources;

    values.mode = f.colour ? MODE_COLOR : MODE_GRAY;
    values.source = firstOffered(kSources, sources);
    values.resolution = kDefaultResolution;
    refresh(*this);
}

SANE_Status controlOption(Options& o, SANE_Int n, SANE_Action action, void* value, SANE_Int* info, bool busy)
{
    if (info)
        *info = 0;
    if (n < 0 || n >= NUM_OPTIONS || !value)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = o.desc[n];
    if (d.type == SANE_TYPE_GROUP || !SANE_OPTION_IS_ACTIVE(d.cap))
        return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE)
        return getValue(o, n, value);
    if (action != SANE_ACTION_SET_VALUE || !SANE_OPTION_IS_SETTABLE(d.cap))
        return SANE_STATUS_INVAL; // nothing here is automatic
    if (busy)
        return SANE_STATUS_DEVICE_BUSY;
    return setValue(o, n, value, info);
}

// Distances in 64 bits: a front end's value may be any word, INT_MIN too.
SANE_Word nearestInList(const SANE_Word* list, SANE_Word v)
{
    SANE_Word best = list[1];
    for (int i = 1; i <= list[0]; ++i)
        if (std::llabs(int64_t{list[i]} - v) < std::llabs(int64_t{best} - v))
            best = list[i];
    return best;
}

SANE_Word clampToRange(const SANE_Range& r, SANE_Word v)
{
    int64_t c = std::clamp(v, r.min, r.max);
    if (r.quant > 0)
        c = r.min + (c - r.min + r.quant / 2) / r.quant * r.quant;
    return static_cast<SANE_Word>(std::min<int64_t>(c, r.max));
}

} // namespace zarv::sane
