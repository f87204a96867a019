// Helpers of the network unit tests: the receive-call counter (defined in
// recv_counter.cpp) and scanner records.
#ifndef ZARV_TESTS_NET_SUPPORT_H
#define ZARV_TESTS_NET_SUPPORT_H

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

// The form in its fixed order; the arguments are the values that vary.
inline std::string expectedForm(const std::string& adv, const std::string& bg, const std::string& dark,
                         const std::string& depth, const std::string& jpegq, const std::string& name,
                         const std::string& res, const std::string& source, const std::string& type,
                         const std::string& single, const std::string& w, const std::string& h,
                         const std::string& x, const std::string& y) {
    return "SCANTYPE=2&ADVCONTRAST=" + adv + "&BACKGROUNDREMOVAL=" + bg + "&COMPRESSION=JPEG&CONTRAST=MIXED&DARKNESS=" +
           dark + "&DEPTH=" + depth + "&DOCSOURCE=0&EDGETOEDGE=0&IPADDRESS=192.168.100.10&JPEGQUALITY=" + jpegq +
           "&KEEPALIVE=0&NAME=" + name + "&ORIENTATION=PORTRAIT&RESOLUTION=" + res + "&SCANSOURCE=" + source +
           "&SHARPNESS=0&START_NOW=1&TCPPORT=2080&TYPE=" + type + "&SINGLEPAGE=" + single + "&CUSTOM_WIDTH=" + w +
           "&CUSTOM_HEIGHT=" + h + "&OFFSETX=" + x + "&OFFSETY=" + y + "&";
}

inline std::string text(const std::vector<unsigned char>& b) { return {b.begin(), b.end()}; }

} // namespace nettest

#endif
