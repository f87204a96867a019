/*
 * What zarv-escl answers: the eSCL resources of a scanner (capabilities,
 * status, scan jobs and their documents) and the extras for the scan page
 * in the browser (the page, an icon, the scanner list as JSON).
 *
 * Most answers are made whole as a Reply and sent by the router; a
 * NextDocument streams its page itself, as the page is converted.
 */
#ifndef ZARV_ESCL_RESOURCES_H
#define ZARV_ESCL_RESOURCES_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http.h"
#include "jobtable.h"

namespace zarv::escl {

struct Reply {
    int status = 200;
    std::string type, body;
    std::vector<std::pair<std::string, std::string>> extra; // more headers
};

inline Reply xml(std::string body)
{
    return Reply{200, "text/xml", std::move(body), {}};
}
inline Reply plain(int status, std::string text)
{
    return Reply{status, "text/plain", std::move(text) + "\n", {}};
}

// The eSCL resources of one scanner. `host` is the client's Host header
// (empty without one), for the absolute addresses in an answer.
Reply capabilities(ScannerEntry& e, const std::string& host);
Reply scannerStatus(ScannerEntry& e);
// Starts a job from a posted ScanSettings; `keepForPdf`: keep its pages for Document.pdf.
Reply startJob(ScannerEntry& e, const Request& rq, bool keepForPdf);
// Streams the job's next page; false when the connection must end.
bool nextDocument(int fd, const std::shared_ptr<Job>& j, bool keepAlive, const Limits& limits);
// All of a job's kept pages as one PDF.
Reply combinedPdf(const std::shared_ptr<Job>& j);
Reply imageInfo(const std::shared_ptr<Job>& j);

// The scan page's extras.
Reply indexPage();
Reply icon();
Reply scannersJson(const std::vector<std::shared_ptr<ScannerEntry>>& list);
// The feeder's state as eSCL names it (empty when unknown).
std::string adfName(Feeder f);

} // namespace zarv::escl

#endif
