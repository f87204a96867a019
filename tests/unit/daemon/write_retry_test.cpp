// The spool write retry: at most 11 write calls, and the bytes of every call
// land right behind those of the call before.
//
// The daemon's write goes through zarv_io_calls.write; the test puts a write
// there that counts its calls and moves at most a set number of bytes per
// call (or fails), and passes the bytes on to a real file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_fs.h"
#include "zarvio.h"

namespace {

using namespace zarvtest;

int g_calls = 0;
size_t g_perCall = 0; // bytes one call moves at most; 0: the call fails

ssize_t countingWrite(int fd, void *buf, size_t n, int flags)
{
    (void)flags;
    ++g_calls;
    if (g_perCall == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n < g_perCall ? n : g_perCall);
}

struct Case {
    std::string name;
    size_t perCall;
    size_t len;
    size_t written; // what the retry reports, and what the file holds
    int calls;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class WriteRetry : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        saved_ = zarv_io_calls;
        zarv_io_calls.write = countingWrite;
        fs::create_directories("/opt/w");
    }
    void TearDown() override { zarv_io_calls = saved_; }

private:
    ZarvIoCalls saved_{};
};

TEST_P(WriteRetry, CountsCallsAndKeepsTheBytesInOrder)
{
    const Case &c = GetParam();
    std::vector<unsigned char> data(c.len);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>('a' + i % 26);
    int fd = open("/opt/w/page", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    g_calls = 0;
    g_perCall = c.perCall;
    size_t r = zarv_write_with_retry(fd, data.data(), data.size());
    close(fd);
    EXPECT_EQ(r, c.written);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(readFile("/opt/w/page"), std::string(data.begin(), data.begin() + c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRetry,
    testing::Values(
        Case{"WholeInOneCall", 4096, 4096, 4096, 1},
        // One byte per call: the eleventh call brings the last of 11 bytes,
        // and the twelfth byte of 12 never gets a call.
        Case{"OneBytePerCallElevenJustMakeIt", 1, 11, 11, 11},
        Case{"OneBytePerCallTwelveFallShort", 1, 12, 11, 11},
        Case{"FourCallsForPartialProgress", 300, 1000, 1000, 4},
        Case{"EveryCallFails", 0, 100, 0, 11}),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
