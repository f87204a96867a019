/*
 * The backend's options: one table row per option, from which the
 * descriptors are made and through which every value is read and set.
 *
 * Values come from front ends, and through saned from remote clients, so
 * nothing a front end passes is trusted: numbers are fitted to their
 * constraint without overflow, and a value buffer is read and written only
 * within the option's declared size (a string need not be terminated
 * inside it).
 */
#ifndef ZARV_SANE_OPTIONS_H
#define ZARV_SANE_OPTIONS_H

#include <sane/sane.h>

namespace zarv::sane {

enum Option {
    OPT_NUM_OPTS = 0,
    OPT_MODE_GROUP,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_SOURCE,
    OPT_GEOMETRY_GROUP,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_ENHANCEMENT_GROUP,
    OPT_BRIGHTNESS,
    OPT_CONTRAST,
    NUM_OPTIONS
};

enum Mode { MODE_LINEART = 0, MODE_GRAY, MODE_COLOR };
// The feeder of a duplex scanner scans both sides of every sheet.
enum Source { SOURCE_FLATBED = 0, SOURCE_ADF, SOURCE_ADF_DUPLEX };

// Scan area of a scanner that does not say, in mm (A4 height of a
// letter-wide bed).
constexpr double kMaxWidthMm = 215.9;
constexpr double kMaxHeightMm = 297.0;
constexpr int kDefaultResolution = 300;
constexpr int kDefaultLevel = 50;
constexpr int kMaxOfferedResolutions = 16;

// What a scanner says it can do, as far as the options show it.
struct Features {
    bool colour = true;
    int minResolution = 75, maxResolution = 1200;
    double widthMm = kMaxWidthMm, heightMm = kMaxHeightMm;
    bool flatbed = true, feeder = true, duplex = false;
};

struct Values {
    int mode = MODE_COLOR;
    int resolution = kDefaultResolution;
    int source = SOURCE_FLATBED;
    SANE_Fixed tlx = 0, tly = 0, brx = SANE_FIX(kMaxWidthMm), bry = SANE_FIX(kMaxHeightMm);
    int brightness = kDefaultLevel, contrast = kDefaultLevel;
};

struct Options {
    Values values;
    SANE_Option_Descriptor desc[NUM_OPTIONS]{};
    Options(); // the descriptors of the table, in the states the default values give
    // The constraints and values follow what the scanner can do; the
    // descriptors point into this object, which therefore stays in place.
    void adopt(const Features& f);
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    Features features;
    SANE_String_Const modes[4]{}, sources[4]{};
    SANE_Word resolutions[kMaxOfferedResolutions + 1]{}, feederResolutions[kMaxOfferedResolutions + 1]{};
    SANE_Range rangeX{}, rangeY{};
};

// sane_control_option on one option set. `busy`: a page is being read, so
// no value may change.
SANE_Status controlOption(Options& o, SANE_Int n, SANE_Action action, void* value, SANE_Int* info, bool busy);

// The entry of a word list (its length first) nearest to `v`.
SANE_Word nearestInList(const SANE_Word* list, SANE_Word v);
// `v` within the range, on its steps.
SANE_Word clampToRange(const SANE_Range& r, SANE_Word v);

} // namespace zarv::sane

#endif
