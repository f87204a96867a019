// The test binaries that link this define `recv`, so the network layer's
// receive calls land here and are counted per thread: the code under test
// runs on the test's thread, the simulated scanner on threads of its own.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "net_support.h"

namespace {
thread_local int t_recvCalls = 0;
} // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    ++t_recvCalls;
    return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

namespace nettest {

int recvCalls() { return t_recvCalls; }
void resetRecvCalls() { t_recvCalls = 0; }

} // namespace nettest
