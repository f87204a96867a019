// Tests of the rotating log: what is created when, the exact line format, the
// message cut, rotation around the 1 MiB limit and quiet failure.
#include "UtilLog.h"

#include <gtest/gtest.h>

#include "afternoon_tz.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kLogDir = "/opt/kelmot/kelmot-printer-q227/log";
const std::uintmax_t kLimit = 1048576;
// Groups: date, hour, minutes and seconds, number.
const QRegularExpression kFileName(
    QRegularExpression::anchoredPattern(R"(log_wd_(\d{8})_(\d{2})(\d{4})_(\d+)\.log)"));

QRegularExpressionMatch Match(const QRegularExpression& re, const std::string& text)
{
    return re.match(QString::fromStdString(text));
}

// Log file names of the directory, sorted.
std::vector<std::string> LogFiles()
{
    std::vector<std::string> names;
    if (!fs::is_directory(kLogDir))
        return names;
    for (const auto& entry : fs::directory_iterator(kLogDir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The one file of the directory whose number is index.
std::string FileNumber(int index)
{
    std::string found;
    for (const std::string& name : LogFiles()) {
        QRegularExpressionMatch m = Match(kFileName, name);
        if (m.hasMatch() && m.captured(4).toInt() == index) {
            EXPECT_TRUE(found.empty()) << "two files numbered " << index;
            found = kLogDir + "/" + name;
        }
    }
    return found;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void Log(const char* message)
{
    WriteStringLog("test.cpp", 1, "Log", "%s", message);
}

// Puts local time into the afternoon, so a 12-hour clock would show.
void UseAfternoonTimeZone()
{
    setenv("TZ", AfternoonTimeZone().c_str(), 1);
    tzset();
}

} // namespace

TEST(watchdogLog, NothingIsCreatedBeforeEnabling)
{
    Log("dropped");
    EXPECT_FALSE(fs::exists("/opt/kelmot"));
}

TEST(watchdogLog, EnablingCreatesDirectoryAndFirstLineCreatesFileZero)
{
    SetLogEnable(true);
    ASSERT_TRUE(fs::is_directory(kLogDir));
    EXPECT_TRUE(LogFiles().empty());

    Log("first");
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Match(kFileName, files[0]).hasMatch()) << files[0];
    EXPECT_NE(FileNumber(0), "");
}

TEST(watchdogLog, LineHasStampLocationAndMessage)
{
    UseAfternoonTimeZone();
    SetLogEnable(true);
    const int kLines = 50;
    for (int i = 0; i < kLines; i++)
        WriteStringLog("src/main.cpp", 42, "StartTask", "run service, index = %d %s", i, "x");

    std::string path = FileNumber(0);
    ASSERT_NE(path, "");
    std::string base = fs::path(path).filename().string();
    QRegularExpressionMatch name = Match(kFileName, base);
    ASSERT_TRUE(name.hasMatch());
    int nameHour = name.captured(2).toInt();
    EXPECT_TRUE(nameHour >= 13 && nameHour <= 23) << base;

    std::string text = ReadAll(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), size_t(kLines));
    const QRegularExpression kLine(QRegularExpression::anchoredPattern(
        R"(\[\d{4}-\d{2}-\d{2} (\d{2}):\d{2}:\d{2}\.\d{3}\] \(src/main\.cpp@42 StartTask\) run service, index = (\d+) x)"));
    for (int i = 0; i < kLines; i++) {
        QRegularExpressionMatch m = Match(kLine, lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i];
        int hour = m.captured(1).toInt();
        EXPECT_TRUE(hour >= 13 && hour <= 23) << lines[i];
        EXPECT_EQ(m.captured(2).toInt(), i);
    }
}

TEST(watchdogLog, LongMessageIsCutTo1023Bytes)
{
    SetLogEnable(true);
    std::string message(2000, 'm');
    WriteStringLog("f.cpp", 7, "g", "%s", message.c_str());

    std::string text = ReadAll(FileNumber(0));
    const std::string kLocation = "(f.cpp@7 g) ";
    size_t at = text.find(kLocation);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 80);
    EXPECT_EQ(text.substr(at + kLocation.size()), std::string(1023, 'm') + "\n");
}

TEST(watchdogLog, RotatesOnlyAboveOneMebibyteAndOneStepPerCall)
{
    SetLogEnable(true);
    Log("opens file 0");
    std::string file0 = FileNumber(0);
    ASSERT_NE(file0, "");

    // Exactly at the limit: the next line still goes to file 0.
    fs::resize_file(file0, kLimit);
    Log("at the limit");
    EXPECT_EQ(FileNumber(1), "");
    std::uintmax_t sizeAfter = fs::file_size(file0);
    EXPECT_GT(sizeAfter, kLimit);

    // Above it: the next line opens file 1 and file 0 is left alone.
    Log("above the limit");
    std::string file1 = FileNumber(1);
    ASSERT_NE(file1, "");
    EXPECT_EQ(fs::file_size(file0), sizeAfter);
    ASSERT_EQ(Lines(file1).size(), 1u);
    EXPECT_NE(Lines(file1)[0].find("above the limit"), std::string::npos);

    // File 2 already exists and is above the limit too: one call still only
    // moves on by one number, so file 2 takes this line and file 3 the next.
    fs::resize_file(file1, kLimit + 1);
    std::string file2 = file1.substr(0, file1.size() - std::string("1.log").size()) + "2.log";
    { std::ofstream(file2) << std::string(kLimit + 1, 'o'); }
    Log("into file 2");
    EXPECT_GT(fs::file_size(file2), kLimit + 1);
    EXPECT_EQ(FileNumber(3), "");
    Log("into file 3");
    ASSERT_NE(FileNumber(3), "");
    EXPECT_EQ(Lines(FileNumber(3)).size(), 1u);
}

TEST(watchdogLog, ReenablingInTheSameSecondReusesFileZero)
{
    // Enablings within one second share a file set; try until the whole
    // sequence falls into one second (a second boundary may split it).
    const int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        fs::remove_all(kLogDir);
        qint64 before = QDateTime::currentSecsSinceEpoch();
        SetLogEnable(true);
        Log("first");
        SetLogEnable(true);
        Log("second");
        // Two enablings a second apart leave two files numbered 0; start over
        // before looking for the one.
        if (QDateTime::currentSecsSinceEpoch() != before)
            continue;
        std::string file0 = FileNumber(0);
        std::vector<std::string> afterTwo = LogFiles();
        size_t linesInFile0 = Lines(file0).size();
        // Above the limit, the first line after a new enabling moves on to 1.
        fs::resize_file(file0, kLimit + 1);
        SetLogEnable(true);
        Log("third");
        qint64 after = QDateTime::currentSecsSinceEpoch();
        if (before != after)
            continue;
        EXPECT_EQ(afterTwo.size(), 1u);
        EXPECT_EQ(linesInFile0, 2u);
        ASSERT_EQ(LogFiles().size(), 2u);
        ASSERT_NE(FileNumber(1), "");
        EXPECT_NE(ReadAll(FileNumber(1)).find("third"), std::string::npos);
        return;
    }
    FAIL() << "no enablings within one second";
}

TEST(watchdogLog, DisablingStopsWriting)
{
    SetLogEnable(true);
    Log("kept");
    SetLogEnable(false);
    Log("dropped");
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Lines(kLogDir + "/" + files[0]).size(), 1u);
}

TEST(watchdogLog, UnwritableDirectoryDropsLinesQuietly)
{
    SetLogEnable(true);
    // Root ignores permission bits, so make the directory a read-only mount.
    ASSERT_EQ(mount(kLogDir.c_str(), kLogDir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, kLogDir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    int fd = open((kLogDir + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LT(fd, 0);

    Log("dropped 1");
    Log("dropped 2");
    EXPECT_TRUE(LogFiles().empty());

    // The failed calls left the module usable (lock released, same file name).
    ASSERT_EQ(umount2(kLogDir.c_str(), 0), 0) << strerror(errno);
    Log("written");
    std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Lines(kLogDir + "/" + files[0]).size(), 1u);
}
