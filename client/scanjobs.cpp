/*
 * The Client's scan-job commands: starts, record replies, aborts and the
 * deletion of spool files.
 *
 * USB and network jobs differ in their requests and record layouts only, so
 * following a job and reading an abort's reply are written once, over the
 * record layout.
 */
#include "zarvclient.h"

#include <sys/stat.h>

#include <cerrno>

namespace zarv::client {

namespace {

constexpr int kNoHandle = -1; // a device handle the daemon never gives out

// Every record reply of a started job up to the one that ends it.
template <class Run, class Record>
Result<Run> followJob(Client& c, Run run, const std::function<void(const Record&)>& onRecord) {
    if (run.start.result != SANE_STATUS_GOOD) return run;
    for (;;) {
        auto rec = c.readRecord<Record>(c.timeouts().record);
        if (!rec) return rec.error();
        run.records.push_back(*rec);
        if (onRecord) onRecord(*rec);
        if (recordEndsJob(*rec)) return run;
    }
}

template <class Record>
Result<AbortOf<Record>> abortReply(Client& c, const Status& sent) {
    if (!sent) return sent.error();
    auto bytes = c.readAbortReply();
    if (!bytes) return bytes.error();
    return splitAbortReply<Record>(*bytes);
}

} // namespace

Result<USBScanStartRes> Client::startScan(int devfd) {
    if (auto s = sendCommand(USB_SCAN_START, USBCommonReq{devfd}); !s) return s.error();
    return readRecord<USBScanStartRes>(timeouts_.reply);
}

Result<USBScanRecordRes> Client::nextRecord(milliseconds wait) { return readRecord<USBScanRecordRes>(wait); }

Result<ScanRun> Client::runScan(int devfd, const std::function<void(const USBScanRecordRes&)>& onRecord) {
    auto start = startScan(devfd);
    if (!start) return start.error();
    return followJob(*this, ScanRun{*start, {}}, onRecord);
}

Status Client::sendAbort(int devfd, std::string_view fileName) {
    USBScanAbortReq req;
    std::memset(&req, 0, sizeof req);
    req.devfd = devfd;
    copyText(req.fileName, fileName);
    return sendCommand(USB_SCAN_ABORT, req);
}

Result<AbortReply> Client::abortScan(int devfd, std::string_view fileName) {
    return abortReply<USBScanRecordRes>(*this, sendAbort(devfd, fileName));
}

Result<TCPScanStartRes> Client::startNetworkScan(const ZarvSocket& scanner, const SettingInfo& info,
                                                 const Watch& watch) {
    TCPScanStartReq req;
    std::memset(&req, 0, sizeof req);
    req.socket = scanner;
    req.info = info;
    if (auto s = sendCommand(TCP_SCAN_START, req); !s) return s.error();
    TCPScanStartRes res;
    size_t got = 0;
    Watch ticking{{}, watch.tick, watch.slice};
    auto into = std::span(reinterpret_cast<uint8_t*>(&res), sizeof res);
    if (auto s = readInto(into, got, timeouts_.networkStart, ticking); !s) return s.error();
    return res;
}

Result<TCPRecordRes> Client::nextNetworkRecord(milliseconds wait) { return readRecord<TCPRecordRes>(wait); }

Result<NetScanRun> Client::runNetworkScan(const ZarvSocket& scanner, const SettingInfo& info,
                                          const std::function<void(const TCPRecordRes&)>& onRecord) {
    auto start = startNetworkScan(scanner, info);
    if (!start) return start.error();
    return followJob(*this, NetScanRun{*start, {}}, onRecord);
}

Status Client::sendNetworkAbort(const ZarvSocket& scanner, std::string_view fileName) {
    TCPScanAbortReq req;
    std::memset(&req, 0, sizeof req);
    req.socket = scanner;
    copyText(req.fileName, fileName);
    return sendCommand(TCP_SCAN_ABORT, req);
}

Result<NetAbortReply> Client::abortNetworkScan(const ZarvSocket& scanner, std::string_view fileName) {
    // The abort's HTTP exchange waits up to 5 s for the scanner; the reply
    // deadline of the collection covers it.
    return abortReply<TCPRecordRes>(*this, sendNetworkAbort(scanner, fileName));
}

Status Client::deleteFile(std::string_view path) {
    CmdDeleteFileReq req;
    std::memset(&req, 0, sizeof req);
    copyText(req.fileName, path);
    return sendCommand(CMD_DELETE_FILE, req);
}

Result<std::vector<std::string>> Client::deleteFilesAndConfirm(std::span<const std::string> paths) {
    std::vector<std::string> left;
    if (paths.empty()) return left;
    for (const auto& path : paths)
        if (auto s = deleteFile(path); !s) return s.error();
    // The daemon takes its commands in order, so once this reply is here
    // every delete before it has been carried out.
    auto confirmed = closeDevice(kNoHandle);
    if (!confirmed) return confirmed.error();
    if (*confirmed != SANE_STATUS_GOOD) return Error{ErrorCode::Malformed, 0, sizeof(int)};
    for (const auto& path : paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) left.push_back(path);
    }
    return left;
}

} // namespace zarv::client
