/*
 * Copying a page out of its spool file. The daemon has closed a page's
 * spool file by the time the record reply that begins the next page (or
 * ends the job) arrives, so the copy reads a finished file.
 */
#include "pagecopy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "spoolfile.h"

namespace zarvscan {

bool copyPage(PageFile& page, const PageNames& names, int number, bool json) {
    if (page.expected == 0 && !page.incomplete) return true;
    std::ifstream in(page.spool, std::ios::binary);
    if (!in) {
        std::cerr << "zarvscan: cannot read spool file " << page.spool << "\n";
        return false;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (static_cast<long long>(data.size()) < page.expected)
        std::cerr << "zarvscan: warning: " << page.spool << " holds " << data.size() << " of " << page.expected
                  << " bytes\n";
    bool jpeg = zarv::client::looksLikeJpeg(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    page.out = names.name(number, jpeg);
    std::ofstream o(page.out, std::ios::binary | std::ios::trunc);
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
    o.close();
    if (!o) {
        std::cerr << "zarvscan: cannot write " << page.out.string() << ": " << std::strerror(errno) << "\n";
        return false;
    }
    page.bytes = static_cast<long long>(data.size());
    if (!json)
        std::cout << "page " << number << ": " << data.size() << " bytes -> " << page.out.string()
                  << (page.incomplete ? " (incomplete)" : "") << "\n";
    if (page.incomplete)
        std::cerr << "zarvscan: page " << number
                  << " is incomplete: not all of its data reached the spool file (is the disk of the scan "
                     "directory full?)\n";
    return true;
}

} // namespace zarvscan
