// The capabilities the simulated network scanner answers unless a test
// scripts another answer, written out field by field from its answer's text
// rather than taken from the simulator, so that a parser and the simulator
// cannot agree on a wrong value.
#ifndef ZARV_TESTS_STANDING_CAPABILITIES_H
#define ZARV_TESTS_STANDING_CAPABILITIES_H

#include <cstring>

#include "commDef.h"

inline ScannerCapabilities standingCapabilities()
{
    ScannerCapabilities c;
    std::memset(&c, 0, sizeof c);
    c.duplex = true;
    c.color = true;
    c.minres = 75;
    c.maxres = 1200;
    c.width_format = 1;
    c.family = 3;
    c.permprofiles = false;
    c.profile = true;
    c.maxWidth = 2550;
    c.maxHeight = 4200;
    c.basicres = 300;
    return c;
}

#endif
