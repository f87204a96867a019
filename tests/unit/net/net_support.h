// Helpers of the network unit tests: the receive-call counter (defined in
// recv_counter.cpp), scanner records and capabilities.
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

inline ZarvSocket scannerAt(std::string_view ip, int tcpFromScanner = -1)
{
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
                                const std::string& x, const std::string& y)
{
    return "SCANTYPE=2&ADVCONTRAST=" + adv + "&BACKGROUNDREMOVAL=" + bg +
           "&COMPRESSION=JPEG&CONTRAST=MIXED&DARKNESS=" + dark + "&DEPTH=" + depth +
           "&DOCSOURCE=0&EDGETOEDGE=0&IPADDRESS=192.168.100.10&JPEGQUALITY=" + jpegq +
           "&KEEPALIVE=0&NAME=" + name + "&ORIENTATION=PORTRAIT&RESOLUTION=" + res + "&SCANSOURCE=" + source +
           "&SHARPNESS=0&START_NOW=1&TCPPORT=2080&TYPE=" + type + "&SINGLEPAGE=" + single +
           "&CUSTOM_WIDTH=" + w + "&CUSTOM_HEIGHT=" + h + "&OFFSETX=" + x + "&OFFSETY=" + y + "&";
}

// Capabilities with a value of its own in each number field, so that a field
// a query changes, or leaves alone, shows.
inline ScannerCapabilities filled()
{
    ScannerCapabilities c;
    std::memset(&c, 0, sizeof c);
    c.duplex = true;
    c.color = false;
    c.minres = 11;
    c.maxres = 22;
    c.width_format = 33;
    c.family = 44;
    c.permprofiles = true;
    c.profile = false;
    c.maxWidth = 55;
    c.maxHeight = 66;
    c.basicres = 77;
    return c;
}

// Field by field, so padding bytes never decide.
inline bool sameCaps(const ScannerCapabilities& a, const ScannerCapabilities& b)
{
    return a.duplex == b.duplex && a.color == b.color && a.minres == b.minres && a.maxres == b.maxres &&
           a.width_format == b.width_format && a.family == b.family && a.permprofiles == b.permprofiles &&
           a.profile == b.profile && a.maxWidth == b.maxWidth && a.maxHeight == b.maxHeight &&
           a.basicres == b.basicres;
}

inline std::string text(const std::vector<unsigned char>& b)
{
    return {b.begin(), b.end()};
}

} // namespace nettest

#endif
