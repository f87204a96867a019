// Pass decisions of the watchdog. Everything here is free of the shell and of
// pauses; the caller supplies the process list text and the current time.
#include "WatchdogPass.h"

#include <QFileInfo>
#include <QList>
#include <QStringList>

// Zero-based: "812 ? 00:00:01 name" splits into pieces 0 to 3, the name last.
static const int PSLIST_NAME_PIECE = 3;

PassAction DecidePass(int index, bool (*isRunning)(), bool (*heartbeatOk)())
{
    // Pass 3599 still runs the checks; 3600 exceeds 3599 and restarts.
    if (index > PASSES_PER_FORCED_RESTART - 1)
        return PASS_RESTART;
    if (!isRunning())
        return PASS_RESTART;
    if (!heartbeatOk())
        return PASS_RESTART;
    return PASS_KEEP;
}

PassAction StepPass(int* piIndex, int* piPass, bool (*isRunning)(), bool (*heartbeatOk)())
{
    (*piIndex)++;
    *piPass = *piIndex;
    PassAction action = DecidePass(*piIndex, isRunning, heartbeatOk);
    if (action == PASS_RESTART)
        *piIndex = 0;
    return action;
}

QString ServiceProcessName()
{
    // The 17-character name is cut to "kelmotQ227Servi".
    return QString::fromLatin1(SERVICE_NAME).left(SERVICE_PROCESS_NAME_LEN);
}

static bool LineNamesService(QByteArray baLine, const QString& strName)
{
    int iZero = baLine.indexOf('\0');
    if (iZero >= 0)
        baLine.truncate(iZero);
    QStringList pieces = QString::fromLatin1(baLine).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Rejects short lines, such as the empty one after a final newline, before piece 3 is read.
    if (pieces.size() <= PSLIST_NAME_PIECE)
        return false;
    // The whole piece must match, so a longer name containing strName is not counted.
    return pieces[PSLIST_NAME_PIECE].trimmed().compare(strName, Qt::CaseInsensitive) == 0;
}

int CountServiceLines(const QByteArray& baList, const QString& strName)
{
    int iCount = 0;
    for (const QByteArray& baLine : baList.split('\n')) {
        if (LineNamesService(baLine, strName))
            iCount++;
    }
    return iCount;
}

bool HeartbeatFresh(const QString& strPath, const QDateTime& nowUtc)
{
    QFileInfo info(strPath);
    // Without this exit a missing file would pass as fresh, since secsTo() gives 0 for an invalid
    // time.
    if (!info.exists())
        return false;
    // Fractions are dropped: 9.9 seconds counts as 9 and passes, 10.0 fails.
    qint64 iAge = info.lastModified().toUTC().secsTo(nowUtc);
    return iAge <= HEARTBEAT_MAX_AGE_SECONDS;
}
