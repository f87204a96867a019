// scanwatch: keeps the printer service running. Once a second it checks that
// the service is in the process table and has touched its heartbeat file in
// the last ten seconds; when a check fails, and on every 3600th pass anyway,
// it kills the service and starts it again through the shell.
// The log calls go nowhere: the program never enables the log.
#include "UtilLog.h"
#include "WatchdogPass.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Formats one command into a zero-filled buffer and hands it to the shell.
// The outcome is never examined: the next pass notices what went wrong.
__attribute__((format(printf, 1, 2)))
static void RunShellCommand(const char* format, ...)
{
    char szCommand[COMMAND_BUFFER_SIZE];
    memset(szCommand, 0, sizeof(szCommand));
    va_list args;
    va_start(args, format);
    vsnprintf(szCommand, sizeof(szCommand), format, args);
    va_end(args);
    int iIgnored = system(szCommand);
    (void)iIgnored;
}

bool CheckIsRunning()
{
    if (!QDir(QLatin1String(WORK_DIR)).exists())
        QDir().mkpath(QLatin1String(WORK_DIR));
    QString strListFile = QLatin1String(PSLIST_FILE_PREFIX)
        + QDateTime::currentDateTime().toString(QLatin1String(PSLIST_TIME_PATTERN));
    QString strName = ServiceProcessName();

    RunShellCommand("ps -A | grep %s > %s", strName.toLocal8Bit().constData(),
                    strListFile.toLocal8Bit().constData());

    QFile fileList(strListFile);
    if (!fileList.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QFile::remove(strListFile);
        WriteStringLog(__FILE__, __LINE__, __FUNCTION__, "service not found!");
        return false;
    }
    int iCount = CountServiceLines(fileList.readAll(), strName);
    fileList.close();
    fileList.remove();

    if (iCount > 0)
        return true;
    WriteStringLog(__FILE__, __LINE__, __FUNCTION__, "service not found!");
    return false;
}

bool CheckServiceHeartbeat()
{
    if (HeartbeatFresh(QLatin1String(HEARTBEAT_FILE), QDateTime::currentDateTimeUtc()))
        return true;
    WriteStringLog(__FILE__, __LINE__, __FUNCTION__, "heartbeat timeout!");
    return false;
}

[[noreturn]] void StartTask()
{
    static int index = 0;
    for (;;) {
        int iPass = 0;
        if (StepPass(&index, &iPass, CheckIsRunning, CheckServiceHeartbeat) == PASS_RESTART) {
            WriteStringLog(__FILE__, __LINE__, __FUNCTION__, "run service, index = %d", iPass);
            RunShellCommand("killall %s", SERVICE_NAME);
            sleep(PAUSE_SECONDS);
            RunShellCommand("nohup %s &> /dev/null &", SERVICE_PROGRAM);
        }
        sleep(PAUSE_SECONDS);
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    WriteStringLog(__FILE__, __LINE__, __FUNCTION__, "Start watchdog, enable log");
    StartTask();
}
