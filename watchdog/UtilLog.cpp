// Rotating log of the watchdog. One enabling starts a file set named by the
// enabling time; files are numbered from 0 and a new number is taken once the
// current file exceeds the limit. No file handle survives a call.
// Qt patterns use "HH" so hours run 00-23 whatever else the pattern holds.
#include "UtilLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdarg>
#include <cstdio>
#include <cstring>

static const char LOG_DIR[] = "/opt/kelmot/kelmot-printer-q227/log/";
static const char LOG_NAME_PREFIX[] = "log_wd";
static const char LOG_NAME_TIME_PATTERN[] = "_yyyyMMdd_HHmmss_";
static const char LOG_NAME_SUFFIX[] = ".log";
static const char LOG_LINE_TIME_PATTERN[] = "[yyyy-MM-dd HH:mm:ss.zzz] (";
static const qint64 LOG_MAX_FILE_SIZE = 1048576;
static const int LOG_MESSAGE_SIZE = 1024;

static bool s_bEnable = false;
static qint32 s_iLogIndex = 0;
static QString s_strLogNameTmp;
static QString s_strLogName;
static QMutex s_mutexLog;

static QString CurrentLogName()
{
    return s_strLogNameTmp + QString::number(s_iLogIndex) + QLatin1String(LOG_NAME_SUFFIX);
}

void SetLogEnable(bool bEnable)
{
    s_bEnable = bEnable;
    if (!bEnable) {
        s_strLogName.clear();
        return;
    }
    s_iLogIndex = 0;
    s_strLogNameTmp = QLatin1String(LOG_DIR);
    QDir().mkpath(s_strLogNameTmp);
    s_strLogNameTmp += QLatin1String(LOG_NAME_PREFIX)
        + QDateTime::currentDateTime().toString(QLatin1String(LOG_NAME_TIME_PATTERN));
    s_strLogName = CurrentLogName();
}

void WriteStringLog(const char* file, int line, const char* func, QString format, ...)
{
    if (!s_bEnable)
        return;
    QMutexLocker locker(&s_mutexLog);

    char szMessage[LOG_MESSAGE_SIZE];
    memset(szMessage, 0, sizeof(szMessage));
    QByteArray baFormat = format.toLocal8Bit();
    va_list args;
    va_start(args, format);
    vsnprintf(szMessage, sizeof(szMessage), baFormat.constData(), args);
    va_end(args);

    QString strLine = QDateTime::currentDateTime().toString(QLatin1String(LOG_LINE_TIME_PATTERN))
        + QString::fromLatin1(file) + QLatin1String("@") + QString::number(line)
        + QLatin1String(" ") + QString::fromLatin1(func) + QLatin1String(") ")
        + QString::fromLocal8Bit(szMessage) + QLatin1String("\n");

    // Only the current file is examined, so one call moves on by one number at most.
    if (QFileInfo(s_strLogName).size() > LOG_MAX_FILE_SIZE) {
        s_iLogIndex++;
        s_strLogName = CurrentLogName();
    }

    QFile fileLog(s_strLogName);
    if (!fileLog.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    fileLog.write(strLine.toLocal8Bit());
    fileLog.close();
}
