// The SANE backend's options as front ends drive sane_control_option, and
// through saned remote clients: any option number, action and value. The
// option layer is fuzzed on its own, so no daemon is needed.
//
// Input: calls, each an option byte (the number is the byte modulo the
// option count plus two, less one: one below and one past the table too),
// a flags byte (bits 0-1 the action: get, set, set automatic, or an unknown
// one; bit 2 no value buffer; bit 3 no info word; bit 4 a page is being
// read), then the value: as many bytes as the option's declared size. The
// value buffer is allocated at exactly that size, so that a read or write
// past it is a finding; its text need not be terminated.
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include <sane/sane.h>

#include "input.h"
#include "options.h"

namespace {

using namespace zarv::sane;

constexpr SANE_Action kUnknownAction = static_cast<SANE_Action>(3);
constexpr int kMaxCalls = 256;

SANE_Action actionOf(uint8_t flags)
{
    switch (flags & 3) {
    case 0: return SANE_ACTION_GET_VALUE;
    case 1: return SANE_ACTION_SET_VALUE;
    case 2: return SANE_ACTION_SET_AUTO;
    default: return kUnknownAction;
    }
}

bool inList(const SANE_Word* list, SANE_Word v)
{
    for (int i = 1; i <= list[0]; ++i)
        if (list[i] == v)
            return true;
    return false;
}

bool inRange(const SANE_Range* r, SANE_Word v)
{
    return v >= r->min && v <= r->max;
}

// Every value stays within the constraint its descriptor states.
void checkValues(const Options& o)
{
    const Values& v = o.values;
    FUZZ_CHECK(v.mode >= MODE_LINEART && v.mode <= MODE_COLOR);
    FUZZ_CHECK(v.source == SOURCE_FLATBED || v.source == SOURCE_ADF);
    FUZZ_CHECK(inList(o.desc[OPT_RESOLUTION].constraint.word_list, v.resolution));
    const SANE_Word area[] = {v.tlx, v.tly, v.brx, v.bry};
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(inRange(o.desc[OPT_TL_X + i].constraint.range, area[i]));
    FUZZ_CHECK(inRange(o.desc[OPT_BRIGHTNESS].constraint.range, v.brightness));
    FUZZ_CHECK(inRange(o.desc[OPT_CONTRAST].constraint.range, v.contrast));
}

// A string read back is terminated within its size and one of its list.
void checkString(const SANE_Option_Descriptor& d, const char* text)
{
    FUZZ_CHECK(memchr(text, '\0', static_cast<size_t>(d.size)) != nullptr);
    bool known = false;
    for (const SANE_String_Const* p = d.constraint.string_list; *p; ++p)
        known = known || strcmp(*p, text) == 0;
    FUZZ_CHECK(known);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzin::Reader in(data, size);
    Options o;
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        int n = in.byte() % (NUM_OPTIONS + 2) - 1;
        uint8_t flags = in.byte();
        SANE_Action action = actionOf(flags);
        bool busy = flags & 16;
        // An option past the table gets the size of a word.
        size_t declared = n >= 0 && n < NUM_OPTIONS ? static_cast<size_t>(o.desc[n].size) : sizeof(SANE_Word);
        std::vector<uint8_t> bytes = in.take(declared);
        bytes.resize(declared);
        std::unique_ptr<uint8_t[]> value;
        if (!(flags & 4) && declared > 0) {
            value = std::make_unique<uint8_t[]>(declared);
            memcpy(value.get(), bytes.data(), declared);
        }
        SANE_Int info = -1;
        SANE_Status st = controlOption(o, n, action, value.get(), (flags & 8) ? nullptr : &info, busy);
        FUZZ_CHECK(st == SANE_STATUS_GOOD || st == SANE_STATUS_INVAL || st == SANE_STATUS_DEVICE_BUSY);
        FUZZ_CHECK((flags & 8) || info == 0 || st == SANE_STATUS_GOOD);
        if (st == SANE_STATUS_GOOD && o.desc[n].type == SANE_TYPE_STRING) {
            auto back = std::make_unique<char[]>(declared);
            FUZZ_CHECK(controlOption(o, n, SANE_ACTION_GET_VALUE, back.get(), nullptr, false) == SANE_STATUS_GOOD);
            checkString(o.desc[n], back.get());
            if (action == SANE_ACTION_SET_VALUE)
                FUZZ_CHECK(strncasecmp(back.get(), reinterpret_cast<const char*>(value.get()), declared) == 0);
        }
        checkValues(o);
    }
    return 0;
}
