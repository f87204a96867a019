// A POSIX time zone in which it is afternoon now, so that a time formatted
// with a 12-hour clock (14 shown as 02) would show in the watchdog's names.
#pragma once

#include <ctime>
#include <string>

inline std::string AfternoonTimeZone()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int offset = (18 - utc.tm_hour + 24) % 24;
    if (offset > 12)
        offset -= 24;
    // POSIX zones count west positive: "ZRV-5" is five hours east of UTC.
    return "ZRV" + std::to_string(-offset);
}
