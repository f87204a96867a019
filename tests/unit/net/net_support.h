// Helpers of the network unit tests: the receive-call counter (defined in
// recv_counter.cpp), scanner records, and the count of open descriptors.
#ifndef ZARV_TESTS_NET_SUPPORT_H
#define ZARV_TESTS_NET_SUPPORT_H

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commDef.h"

namespace nettest {

// Receive calls made by the calling thread since the last reset.
int recvCalls();
void resetRecvCalls();

inline ZarvSocket scannerAt(std::string_view ip, int tcpFromScanner = -1) {
    ZarvSocket s;
    std::memset(&s, 0, sizeof s);
    s.tcpFromScanner = tcpFromScanner;
    std::memcpy(s.szScannerIP, ip.data(), std::min(ip.size(), sizeof s.szScannerIP));
    return s;
}

// Open descriptors of this process (a leak shows as a larger count).
inline size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

inline std::string text(const std::vector<unsigned char>& b) { return {b.begin(), b.end()}; }

} // namespace nettest

#endif
