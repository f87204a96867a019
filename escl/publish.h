/*
 * Publishing the scanners on mDNS as _uscan._tcp services through the Avahi
 * daemon (libavahi-client), each with the TXT keys eSCL clients look for.
 *
 * The service set follows the scanners: set() adds the new ones, withdraws
 * those that went and keeps the rest. A name taken by another host gets the
 * next alternative name. Without a running Avahi daemon the server works on
 * and says so once; the client reconnects when the daemon comes.
 */
#ifndef ZARV_ESCL_PUBLISH_H
#define ZARV_ESCL_PUBLISH_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarv::escl {

struct Service {
    std::string key;  // stable identity of the scanner
    std::string name; // the wanted instance name
    int port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// The TXT record of a scanner's service.
std::vector<std::pair<std::string, std::string>> serviceTxt(const std::string& root, const std::string& uuid,
                                                            const std::string& makeAndModel, bool duplex,
                                                            const std::string& note);

class Publisher {
public:
    Publisher();
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    void set(const std::vector<Service>& services);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace zarv::escl

#endif
