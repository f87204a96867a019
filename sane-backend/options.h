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
enum Source { SOURCE_FLATBED = 0, SOURCE_ADF };

// Scan area of the scanner, in mm (A4 width of a letter-wide bed).
constexpr double kMaxWidthMm = 215.9;
constexpr double kMaxHeightMm = 297.0;
constexpr int kDefaultResolution = 300;
constexpr int kDefaultLevel = 50;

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
