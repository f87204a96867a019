/*
 * A scan job on one scanner, as zarvscan runs it: what differs between a
 * USB and a network scanner (the start, the abort, what comes after the
 * job, how the scanner is named). The record replies of both are read as
 * one form (zarv::client::JobStream).
 */
#ifndef ZARVSCAN_JOB_H
#define ZARVSCAN_JOB_H

#include <string>
#include <vector>

#include "common.h"

namespace zarvscan {

class Job {
public:
    virtual ~Job() = default;
    virtual zarv::client::JobKind kind() const = 0;
    // The start; on 0 the record replies follow. Sets `base` to the job base name.
    virtual zarv::client::Result<int> start(std::string& base) = 0;
    // Sends the abort, which stops the scanner, ends the job and removes its
    // spool files; its reply follows on the job's record stream.
    virtual zarv::client::Status sendAbort(const std::string& base) = 0;
    virtual void finish() {} // unlock and the like, after the job
    virtual bool finishFailed() const { return false; }
    virtual json describeJson() const = 0;
    virtual std::string describeText() const = 0;
    Client& client() { return c_; }
    // Removes the job's spool files and checks that they are gone; false
    // (and a message) when one is left or the daemon did not confirm.
    bool removeSpools(const std::vector<std::string>& paths);

protected:
    explicit Job(Client& c) : c_(c) {}
    Client& c_;
};

class UsbJob : public Job {
public:
    UsbJob(Client& c, FoundDevice dev, const SettingInfo& info) : Job(c), dev_(std::move(dev)), info_(info) {}
    zarv::client::Result<int> lock() { return c_.lock(dev_.fd, info_); }
    zarv::client::JobKind kind() const override { return zarv::client::JobKind::Usb; }
    zarv::client::Result<int> start(std::string& base) override;
    zarv::client::Status sendAbort(const std::string& base) override { return c_.sendAbort(dev_.fd, base); }
    void finish() override; // the unlock
    bool finishFailed() const override { return unlock_ != SANE_STATUS_GOOD; }
    json describeJson() const override;
    std::string describeText() const override;

private:
    FoundDevice dev_;
    SettingInfo info_;
    int unlock_ = -1;
};

// A network scan job: the start carries the scanner's address and the
// settings and hands back the job's data connection, which the abort names.
class NetworkJob : public Job {
public:
    NetworkJob(Client& c, std::string address, const SettingInfo& info)
        : Job(c), address_(std::move(address)), info_(info) {}
    zarv::client::JobKind kind() const override { return zarv::client::JobKind::Network; }
    zarv::client::Result<int> start(std::string& base) override;
    zarv::client::Status sendAbort(const std::string& base) override;
    json describeJson() const override { return {{"address", address_}}; }
    std::string describeText() const override { return "net " + address_; }

private:
    std::string address_;
    SettingInfo info_;
    int dataFd_ = -1;
};

} // namespace zarvscan

#endif
