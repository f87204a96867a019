/*
 * Shared bed of the scan job tests: a simulated scanner on the usbfs
 * stand-in, the real daemon, and one client connection that has found the
 * scanner. Job and spool file names are formed here from the connection
 * process's id, which the test reads from the process table, so a name that
 * the daemon gets wrong cannot hide behind the daemon's own formatting.
 */
#ifndef ZARV_E2E_SUPPORT_SPOOL_SUPPORT_H
#define ZARV_E2E_SUPPORT_SPOOL_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "procfs.h"
#include "scan_bed.h"
#include "usbsim.h"

inline std::ostream& operator<<(std::ostream& os, const USBScanRecordRes& r)
{
    return os << "{st " << r.st << " fileIndex " << r.fileIndex << " dataSize " << r.dataSize << " result "
              << r.result << "}";
}
inline bool operator==(const USBScanRecordRes& a, const USBScanRecordRes& b)
{
    return a.st == b.st && a.fileIndex == b.fileIndex && a.dataSize == b.dataSize && a.result == b.result;
}
inline std::ostream& operator<<(std::ostream& os, const TCPRecordRes& r)
{
    return os << "{result " << r.result << " bufferLen " << r.bufferLen << " fileIndex " << r.fileIndex
              << " st " << r.st << "}";
}
inline bool operator==(const TCPRecordRes& a, const TCPRecordRes& b)
{
    return a.result == b.result && a.bufferLen == b.bufferLen && a.fileIndex == b.fileIndex && a.st == b.st;
}

namespace zarv::client {
inline void PrintTo(Silence s, std::ostream* os)
{
    *os << silenceName(s);
}
} // namespace zarv::client

namespace spooltest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using zarv::client::Client;
using zarv::client::describe;
using zarv::client::Silence;
using zarv::e2e::Daemon;

constexpr auto kWait = 5s;
constexpr auto kQuiet = 300ms;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr uint16_t kPidB = 0x0002;   // a second scanner, B, where a test needs two
constexpr uint8_t kCodeStart = 0x01; // scanner command codes, class 0x53
constexpr uint8_t kCodeAbort = 0x0F;
constexpr int kUnusedHandle = 900; // closing it is a command that always answers 0

// Page bytes that differ from their neighbours and from other pages.
inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 251) % 256);
    return b;
}

inline usbsim::ScanJob oneJob(std::vector<Bytes> pages, size_t payload)
{
    usbsim::ScanJob job;
    for (auto& p : pages)
        job.pages.push_back({std::move(p), 64, 48});
    job.recordPayload = payload;
    return job;
}

inline USBScanRecordRes rec(int st, int fileIndex, int dataSize, int result)
{
    USBScanRecordRes r;
    r.st = static_cast<ScanStatus>(st);
    r.fileIndex = fileIndex;
    r.dataSize = dataSize;
    r.result = result;
    return r;
}

inline TCPRecordRes netRec(int result, int bufferLen, int fileIndex, ScanStatus st)
{
    TCPRecordRes r;
    r.result = result;
    r.bufferLen = bufferLen;
    r.fileIndex = fileIndex;
    r.st = st;
    return r;
}

// The replies of a network job whose pages are announced by page markers and
// sent in blocks of `block`: each page begin opens the next page, data
// records count the pages opened so far, and the end marker closes the job.
inline std::vector<TCPRecordRes> expectedNetReplies(const std::vector<Bytes>& pages, size_t block)
{
    std::vector<TCPRecordRes> out;
    int opened = 0;
    for (const Bytes& p : pages) {
        out.push_back(netRec(0, 0, opened, SCAN_STATUS_BEGIN_OF_PAGE));
        ++opened;
        for (size_t off = 0; off < p.size(); off += block)
            out.push_back(netRec(0, static_cast<int>(std::min(block, p.size() - off)), opened,
                                 SCAN_STATUS_OPERATION_CONTINUOUS));
    }
    out.push_back(netRec(SANE_STATUS_EOF, 0, opened, SCAN_STATUS_END_OF_DATA));
    return out;
}

// The record replies of a job that runs to its end: begin of scan, then per
// page its begin, its data records in chunks of the payload and its end, and
// the end of the data.
inline std::vector<USBScanRecordRes> expectedReplies(const usbsim::ScanJob& job)
{
    std::vector<USBScanRecordRes> out{rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0)};
    int pages = 0;
    for (auto& p : job.pages) {
        out.push_back(rec(SCAN_STATUS_BEGIN_OF_PAGE, pages, 0, 0));
        ++pages;
        for (size_t off = 0; off < p.data.size(); off += job.recordPayload) {
            size_t n = std::min(job.recordPayload, p.data.size() - off);
            out.push_back(rec(SCAN_STATUS_OPERATION_CONTINUOUS, pages, static_cast<int>(n), 0));
        }
        out.push_back(rec(SCAN_STATUS_END_OF_PAGE, pages, 0, 0));
    }
    out.push_back(rec(SCAN_STATUS_END_OF_DATA, pages, 0, SANE_STATUS_EOF));
    return out;
}

inline std::optional<Bytes> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Processes that hold `path` open (as /proc/PID/fd shows it).
using procfs::holders;

// The record replies that `next` reads: `n` of them, or without `n` up
// to and including the one that ends the job.
template <class Rec, class Next> std::vector<Rec> collectRecords(Next next, std::optional<size_t> n)
{
    std::vector<Rec> out;
    while (!n || out.size() < *n) {
        auto r = next();
        if (!r.ok()) {
            ADD_FAILURE() << "record reply " << out.size() << ": " << describe(r.error());
            return out;
        }
        out.push_back(*r);
        if (!n && zarv::client::recordEndsJob(*r))
            return out;
    }
    return out;
}

// The bed with one scanner (vendor kVid, product kPid) whose handle the
// client has found.
class SpoolBed : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        dev = &addScanner(zarv::e2e::scannerConfig(kVid, kPid, u"SPOOL01"));
        ASSERT_NO_FATAL_FAILURE(startDaemon(options));
        ASSERT_NO_FATAL_FAILURE(connectClient());
        client.timeouts().record = 40s;
        ASSERT_NO_FATAL_FAILURE(findScanner(kVid, kPid, &handle));
        ASSERT_NO_FATAL_FAILURE(soleConnection(&connPid));
    }

    // Scanner B beside the bed's own: the same vendor, product kPidB, at
    // address 3 of the bus.
    usbsim::Device& addScannerB(const char16_t* serial)
    {
        return addScanner(zarv::e2e::scannerConfig(kVid, kPidB, serial, 3));
    }

    // "kelmotscandata_<connection pid>_<job>", and its page file names.
    std::string jobName(int job) const
    {
        return "kelmotscandata_" + std::to_string(connPid) + "_" + std::to_string(job);
    }
    std::string baseName(int job) const
    {
        return std::string(zarv::e2e::kScanDirAsNamed) + "/" + jobName(job);
    }
    std::string pageName(int job, int page) const
    {
        return jobName(job) + "_" + std::to_string(page) + ".tmp";
    }
    std::string pagePath(int job, int page) const
    {
        return std::string(zarv::e2e::kScanDir) + "/" + pageName(job, page);
    }

    // Record replies up to and including the one that ends the job.
    std::vector<USBScanRecordRes> recordsToEnd()
    {
        return collectRecords<USBScanRecordRes>([&] { return client.nextRecord(); }, std::nullopt);
    }
    std::vector<USBScanRecordRes> records(size_t n)
    {
        return collectRecords<USBScanRecordRes>([&] { return client.nextRecord(); }, n);
    }
    // The same in the network layout.
    std::vector<TCPRecordRes> netRecordsToEnd()
    {
        return collectRecords<TCPRecordRes>([&] { return client.nextNetworkRecord(); }, std::nullopt);
    }
    std::vector<TCPRecordRes> netRecords(size_t n)
    {
        return collectRecords<TCPRecordRes>([&] { return client.nextNetworkRecord(); }, n);
    }

    // Starts `job` with the scanner stopping after `holdAfter` data records;
    // the start reply must be good. Call with ASSERT_NO_FATAL_FAILURE.
    void startHeldJob(usbsim::ScanJob job, size_t holdAfter)
    {
        job.fault = usbsim::ScanJob::Fault::Hold;
        job.faultAfter = holdAfter;
        dev->scanner().setJob(job);
        auto start = client.startScan(handle);
        ASSERT_TRUE(start.ok()) << describe(start.error());
        ASSERT_EQ(start->result, SANE_STATUS_GOOD);
        startReply = *start;
    }

    // The only data process while a job runs.
    pid_t soleDataProcess()
    {
        EXPECT_TRUE(daemon->waitForDataCount(1, kWait));
        auto data = daemon->dataProcesses();
        return data.size() == 1 ? data[0] : 0;
    }

    bool scannerSawAbort() const
    {
        const Bytes abortReq{0x1B, 0x53, kCodeAbort, 0x00, 0x00, 0x00, 0x80, 0x00};
        for (auto& r : dev->scanner().requests())
            if (r == abortReq)
                return true;
        return false;
    }

    // The connection still reads and answers commands, and sent nothing else.
    void expectConnectionServes()
    {
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
        auto r = client.closeDevice(kUnusedHandle);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, 0);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    }

    zarv::e2e::DaemonOptions options; // set before SetUp
    usbsim::Device* dev = nullptr;
    int handle = -1;
    pid_t connPid = 0;
    USBScanStartRes startReply{}; // of the latest startHeldJob
};

} // namespace spooltest

#endif
