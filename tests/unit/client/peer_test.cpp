/*
 * The client library against a peer that plays the daemon's side of the
 * connection. The job record reader: replies in pieces, a wait stopped or
 * timed out in the middle of a reply, and the abort's drain, which frames
 * its replies by their byte count and so must count what was read before
 * the abort. The confirmed deletes: what goes out, and what is reported.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jobstream.h"

namespace {

using namespace std::chrono_literals;
using zarv::client::Client;
using zarv::client::ErrorCode;
using zarv::client::JobKind;
using zarv::client::JobStream;
using Bytes = std::vector<uint8_t>;

// The daemon's end of one client connection on a loopback port of its own.
class Peer {
public:
    Peer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~Peer() {
        if (conn_ >= 0) ::close(conn_);
        if (listen_ >= 0) ::close(listen_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    Client connect() {
        auto c = Client::connect(2000ms, "127.0.0.1", port_);
        EXPECT_TRUE(c.ok());
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn_, 0);
        return std::move(c).value();
    }
    void send(const Bytes& b) { ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    // What the client sent, `n` bytes of it (fewer when it stopped sending for a second).
    Bytes receive(size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t r = ::recv(conn_, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }

private:
    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};

Bytes usbRecord(int st, int fileIndex, int dataSize, int result) {
    USBScanRecordRes r{};
    r.st = static_cast<ScanStatus>(st);
    r.fileIndex = fileIndex;
    r.dataSize = dataSize;
    r.result = result;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

Bytes resultBytes(int result) {
    Bytes b(sizeof result);
    std::memcpy(b.data(), &result, sizeof result);
    return b;
}

class ClientPeer : public ::testing::Test {
protected:
    void SetUp() override {
        client = peer.connect();
        client.timeouts().reply = 2s;
    }
    Peer peer;
    Client client;
};

// A reply in pieces, the wait stopped after the first: the bytes read stay,
// and the next call finishes that reply.
TEST_F(ClientPeer, StoppedInsideAReplyGoesOnFromWhatArrived) {
    JobStream stream(client, JobKind::Usb);
    Bytes rec = usbRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 4096, 0);
    peer.send(slice(rec, 0, 5));
    zarv::client::Watch watch;
    std::atomic<int> asked{0};
    watch.stop = [&] { return ++asked > 3; }; // a few slices: the five bytes are read by then
    watch.slice = 20ms;
    auto stopped = stream.next(2s, watch);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, ErrorCode::Stopped);
    EXPECT_EQ(stream.partial().size(), 5u);

    peer.send(slice(rec, 5, 11));
    auto timedOut = stream.next(100ms);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.error().code, ErrorCode::Timeout);
    EXPECT_EQ(stream.partial().size(), 11u);

    peer.send(slice(rec, 11, 16));
    auto r = stream.next(2s);
    ASSERT_TRUE(r.ok()) << zarv::client::describe(r.error());
    EXPECT_EQ(r->fileIndex, 1);
    EXPECT_EQ(r->dataSize, 4096);
    EXPECT_EQ(r->result, 0);
    EXPECT_TRUE(stream.partial().empty());
}

struct DrainCase {
    const char* what;
    size_t readBefore;  // bytes of the first record reply read before the abort
    int recordsInFlight; // whole replies after it, before the result
};

// After an abort: the reply begun before it, the replies in flight, the
// result; found by their byte count with what was read before counted in.
TEST_F(ClientPeer, AbortDrainCountsTheBytesReadBeforeIt) {
    const DrainCase cases[] = {{"nothing read before", 0, 1}, {"a reply begun", 7, 1}, {"a reply begun, no more", 7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobStream stream(client, JobKind::Usb);
        Bytes first = usbRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 100, 0);
        if (c.readBefore > 0) {
            peer.send(slice(first, 0, c.readBefore));
            ASSERT_FALSE(stream.next(200ms).ok());
            ASSERT_EQ(stream.partial().size(), c.readBefore);
        }
        Bytes rest = c.readBefore > 0 ? slice(first, c.readBefore, first.size()) : Bytes{};
        for (int i = 0; i < c.recordsInFlight; ++i) {
            Bytes r = usbRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 200 + i, 0);
            rest.insert(rest.end(), r.begin(), r.end());
        }
        Bytes result = resultBytes(SANE_STATUS_GOOD);
        rest.insert(rest.end(), result.begin(), result.end());
        peer.send(rest);
        auto drained = stream.drainAbort();
        ASSERT_TRUE(drained.ok()) << zarv::client::describe(drained.error());
        size_t expected = (c.readBefore > 0 ? 1u : 0u) + static_cast<size_t>(c.recordsInFlight);
        ASSERT_EQ(drained->records.size(), expected);
        if (c.readBefore > 0) {
            EXPECT_EQ(drained->records.front().dataSize, 100);
        }
        EXPECT_EQ(drained->result, SANE_STATUS_GOOD);
        EXPECT_TRUE(stream.partial().empty());
    }
}

struct DeleteCase {
    const char* what;
    bool fileStays; // the peer leaves one of the files in place
    int confirm;    // its answer to the confirming command
    bool ok;
};

// Deletes, then one command with a reply; the files still there are named,
// and a confirming answer that is not 0 fails the call.
TEST_F(ClientPeer, DeletesAreConfirmedAndWhatIsLeftIsNamed) {
    const DeleteCase cases[] = {
        {"all gone", false, SANE_STATUS_GOOD, true},
        {"one left", true, SANE_STATUS_GOOD, true},
        {"confirmation not 0", false, SANE_STATUS_IO_ERROR, false},
    };
    const std::vector<std::string> paths = {"/tmp/zarv-delete-a.tmp", "/tmp/zarv-delete-b.tmp"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : paths) ::unlink(p.c_str());
        if (c.fileStays) std::ofstream(paths[1]) << "page";
        peer.send(resultBytes(c.confirm));
        auto left = client.deleteFilesAndConfirm(paths);
        Bytes sent = peer.receive(paths.size() * (sizeof(uint32_t) + sizeof(CmdDeleteFileReq)) + 8);
        ASSERT_EQ(left.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*left, c.fileStays ? std::vector<std::string>{paths[1]} : std::vector<std::string>{});
        }
        // The deletes, then a close of no handle: code 2, handle -1.
        ASSERT_EQ(sent.size(), paths.size() * (sizeof(uint32_t) + sizeof(CmdDeleteFileReq)) + 8);
        const uint8_t* tail = sent.data() + sent.size() - 8;
        EXPECT_EQ(Bytes(tail, tail + 8), (Bytes{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
        uint32_t firstCode = 0;
        std::memcpy(&firstCode, sent.data(), sizeof firstCode);
        EXPECT_EQ(firstCode, uint32_t(CMD_DELETE_FILE));
    }
    for (const auto& p : paths) ::unlink(p.c_str());
}

// The reply watch hears every wait for a command's reply, and which command
// it was; a job's record replies, read with a watch of their own, it does not.
TEST_F(ClientPeer, ReplyWatchHearsTheWaitForACommandsReply) {
    std::vector<int64_t> heard; // the last command, at each tick
    zarv::client::Watch watch;
    watch.slice = 20ms;
    watch.tick = [&](std::chrono::milliseconds) {
        heard.push_back(client.lastCommand());
        if (heard.size() == 1) peer.send(resultBytes(SANE_STATUS_GOOD)); // answered once waited for
    };
    client.watchReplies(watch);
    auto unlocked = client.unlock(5);
    ASSERT_TRUE(unlocked.ok()) << zarv::client::describe(unlocked.error());
    EXPECT_EQ(*unlocked, SANE_STATUS_GOOD);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), int64_t{USB_SCAN_UNLOCK});
    EXPECT_STREQ(zarv::client::commandName(USB_SCAN_UNLOCK), "the unlock");

    size_t ticks = heard.size();
    JobStream stream(client, JobKind::Usb);
    EXPECT_EQ(stream.next(100ms).error().code, ErrorCode::Timeout);
    EXPECT_EQ(heard.size(), ticks);
}

} // namespace
