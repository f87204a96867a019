/*
 * The scanners zarv-escl serves: asked of the daemon every few seconds,
 * each under a root path made from its stable key, and published on mDNS.
 *
 * An entry lives as long as its scanner is found, so a scanner that stays
 * keeps its jobs across refreshes; while the daemon does not answer, the
 * list stays as it was.
 */
#ifndef ZARV_ESCL_REGISTRY_H
#define ZARV_ESCL_REGISTRY_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jobtable.h"
#include "publish.h"
#include "serverconfig.h"

namespace zarv::escl {

class Registry
{
public:
    explicit Registry(const ServerConfig& cfg) : cfg_(cfg) {}
    ~Registry(); // stop(), unpublish()
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Publishes the scanners as served on `port` and refreshes them until stop().
    void start(int port);
    void stop();
    void unpublish();

    // The scanner under a root path ("/eSCL": the first one found), or null.
    std::shared_ptr<ScannerEntry> at(std::string_view root);
    // The scanners in the order found.
    std::vector<std::shared_ptr<ScannerEntry>> list();

private:
    void refresh();
    void reportDaemon(bool reachable);
    std::shared_ptr<ScannerEntry> entryFor(const ScannerId& id);
    std::vector<Service> services();

    const ServerConfig& cfg_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex waitMu_;
    std::condition_variable waitCv_;
    std::unique_ptr<Publisher> publisher_;
    bool daemonReported_ = false;

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<ScannerEntry>> scanners_;
    std::vector<std::string> order_; // keys in the order found
};

} // namespace zarv::escl

#endif
