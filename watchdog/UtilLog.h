// Process-wide text log of the watchdog: each call appends one time-stamped
// line with the caller's source location to the current numbered log file.
// The log is off until SetLogEnable(true); while off a call returns at once and
// nothing, not even the log directory, is created. The file size is checked
// before each write, so the line that carries a file past 1 MiB still lands in
// it and the following line goes to the next number.
#pragma once

#include <QString>

void SetLogEnable(bool bEnable);

// file, line and func name the caller (__FILE__, __LINE__, __FUNCTION__);
// format and the further arguments follow printf rules. Failures are silent.
void WriteStringLog(const char* file, int line, const char* func, QString format, ...);
