// The decisions of one watchdog pass, kept apart from the shell, the pauses
// and the clock so they can be driven directly: whether a pass restarts the
// service, how many process-list lines name it, and whether its heartbeat
// file is fresh. The process table cuts command names to 15 characters, so
// the list is searched for the cut name while killall gets the full one.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

static const char SERVICE_NAME[] = "kelmotQ227Service";
static const int SERVICE_PROCESS_NAME_LEN = 15;
static const char SERVICE_PROGRAM[] = "/opt/kelmot/kelmot-printer-q227/bin/kelmotQ227Service";
static const char HEARTBEAT_FILE[] = "/opt/kelmot/kelmot-printer-q227/cfg/service.hb";
static const char WORK_DIR[] = "/opt/kelmot/kelmot-printer-q227/temp/";
static const char PSLIST_FILE_PREFIX[] = "/opt/kelmot/kelmot-printer-q227/temp/wd_pslist.";
static const char PSLIST_TIME_PATTERN[] = "yyyyMMddHHmmss";
static const int HEARTBEAT_MAX_AGE_SECONDS = 9;
static const int PASSES_PER_FORCED_RESTART = 3600;
static const int PAUSE_SECONDS = 1;
static const int COMMAND_BUFFER_SIZE = 256;

enum PassAction { PASS_KEEP, PASS_RESTART };

// index is the pass number since the last restart (1 for the first). The
// 3600th pass restarts without any check; otherwise isRunning is asked first
// and heartbeatOk only when the process check has passed.
PassAction DecidePass(int index, bool (*isRunning)(), bool (*heartbeatOk)());

// One pass of the counter: *piIndex, the passes since the last restart,
// goes up by one and the pass is decided (DecidePass). On a restart *piPass
// gets the number this pass had (1 to 3600) and *piIndex starts again at 0,
// so the pass after a restart counts 1.
PassAction StepPass(int* piIndex, int* piPass, bool (*isRunning)(), bool (*heartbeatOk)());

// The service's name as the process table shows it.
QString ServiceProcessName();

// Counts the lines of a process list whose fourth blank-separated piece is
// strName, ignoring case. Only single blanks separate; tabs do not.
int CountServiceLines(const QByteArray& baList, const QString& strName);

// True when the file exists and was modified at most 9 whole seconds before
// nowUtc; a modification time in the future counts as fresh.
bool HeartbeatFresh(const QString& strPath, const QDateTime& nowUtc);
