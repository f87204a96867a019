/*
 * Keeping the list of scanners in step with the daemon and with mDNS.
 */
#include "registry.h"

#include <cstdio>

namespace zarv::escl {

namespace {

constexpr milliseconds kRefreshEvery{5000}; // how often the scanner list is asked for

} // namespace

Registry::~Registry()
{
    stop();
    unpublish();
}

void Registry::start(int port)
{
    port_ = port;
    publisher_ = std::make_unique<Publisher>();
    thread_ = std::thread([this] {
        while (!stopping_) {
            refresh();
            std::unique_lock<std::mutex> lock(waitMu_);
            waitCv_.wait_for(lock, kRefreshEvery, [&] { return stopping_.load(); });
        }
    });
}

void Registry::stop()
{
    {
        std::lock_guard<std::mutex> lock(waitMu_);
        stopping_ = true;
    }
    waitCv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Registry::unpublish()
{
    publisher_.reset();
}

std::shared_ptr<ScannerEntry> Registry::at(std::string_view root)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (root == "/eSCL")
        return order_.empty() ? nullptr : scanners_[order_.front()];
    for (const auto& [k, e] : scanners_)
        if (e->root == root)
            return e;
    return nullptr;
}

std::vector<std::shared_ptr<ScannerEntry>> Registry::list()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<ScannerEntry>> out;
    for (const auto& k : order_)
        out.push_back(scanners_[k]);
    return out;
}

// Said once until the daemon answers again, not at every refresh.
void Registry::reportDaemon(bool reachable)
{
    if (!reachable && !daemonReported_) {
        std::fprintf(stderr, "zarv-escl: the scan daemon on 127.0.0.1:55200 does not answer; trying again\n");
        daemonReported_ = true;
    } else if (reachable) {
        daemonReported_ = false;
    }
}

// The known entry of a scanner, or a new one. Under mu_.
std::shared_ptr<ScannerEntry> Registry::entryFor(const ScannerId& id)
{
    std::string key = id.key();
    if (auto it = scanners_.find(key); it != scanners_.end())
        return it->second;
    auto e = std::make_shared<ScannerEntry>();
    e->id = id;
    e->key = key;
    e->uuid = uuidOf(key);
    e->root = "/" + key + "/eSCL";
    std::fprintf(stderr, "zarv-escl: scanner %s at %s\n", key.c_str(), e->root.c_str());
    return e;
}

// The services of the scanners as they are now. Under mu_.
std::vector<Service> Registry::services()
{
    std::vector<Service> out;
    for (const auto& k : order_) {
        const auto& e = scanners_[k];
        Service s;
        s.key = k;
        s.name = cfg_.name + " " + e->id.model + (e->id.usb ? " " + e->id.serial : " " + e->id.address);
        s.port = port_;
        s.txt = serviceTxt(e->root.substr(1), e->uuid, e->id.make + " " + e->id.model, e->duplex,
                           e->id.usb ? "USB " + e->id.serial : "network " + e->id.address);
        out.push_back(s);
    }
    return out;
}

void Registry::refresh()
{
    bool reachable = false;
    std::set<std::string> known;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [k, e] : scanners_)
            known.insert(k);
    }
    auto found = findScanners(cfg_.scanners, reachable, known);
    reportDaemon(reachable);
    std::vector<Service> now;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::map<std::string, std::shared_ptr<ScannerEntry>> next;
        std::vector<std::string> nextOrder;
        for (const auto& id : found) {
            auto e = entryFor(id);
            if (id.duplexKnown)
                e->duplex = id.duplex;
            next[e->key] = e;
            nextOrder.push_back(e->key);
        }
        // A scanner that went is withdrawn; an unreachable daemon keeps the list as it was.
        if (reachable) {
            for (const auto& [k, e] : scanners_)
                if (!next.count(k))
                    std::fprintf(stderr, "zarv-escl: scanner %s is gone\n", k.c_str());
            scanners_ = std::move(next);
            order_ = std::move(nextOrder);
        }
        now = services();
    }
    if (publisher_)
        publisher_->set(now);
}

} // namespace zarv::escl
