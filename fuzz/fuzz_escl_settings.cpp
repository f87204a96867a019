// The ScanSettings document a client posts to the eSCL server, as it is
// read: any bytes give a request or a reason, and a request's numbers are
// what a document can carry (never negative).
#include <string_view>
#include <variant>

#include "escldoc.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto r = zarv::escl::parseScanSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* s = std::get_if<zarv::escl::ScanRequest>(&r)) {
        FUZZ_CHECK(s->xResolution >= 0 && s->yResolution >= 0);
        FUZZ_CHECK(s->x >= 0 && s->y >= 0 && s->width >= 0 && s->height >= 0);
    } else {
        FUZZ_CHECK(!std::get<std::string>(r).empty());
    }
    return 0;
}
