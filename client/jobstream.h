/*
 * The record replies of one running scan job, read off the client's
 * connection one at a time.
 *
 * A wait for the next reply can end early (its deadline, or the caller's
 * stop predicate, e.g. a Ctrl-C or a cancel) with part of a reply already
 * read. Those bytes stay with the stream: the next call goes on from them,
 * and the abort's drain counts them, since the daemon's replies after an
 * abort are told apart only by their byte count.
 */
#ifndef ZARV_CLIENT_JOBSTREAM_H
#define ZARV_CLIENT_JOBSTREAM_H

#include <cstdint>
#include <span>

#include "jobrecord.h"
#include "zarvclient.h"

namespace zarv::client {

class JobStream {
public:
    JobStream(Client& client, JobKind kind) : c_(client), kind_(kind) {}
    JobKind kind() const { return kind_; }

    // The next record reply within `wait`. On Timeout or Stopped the part of
    // a reply that did arrive is kept for the next call or the drain.
    Result<JobRecord> next(milliseconds wait, const Watch& watch = {});
    Result<JobRecord> next() { return next(c_.timeouts().record); }
    // Bytes of a reply begun and not finished.
    std::span<const uint8_t> partial() const { return {buf_, have_}; }

    // Once an abort has been sent: the record replies still in flight (the
    // one begun included), then the abort's result.
    Result<AbortOf<JobRecord>> drainAbort();

private:
    Client& c_;
    JobKind kind_;
    uint8_t buf_[kRecordReplySize]{};
    size_t have_ = 0;
};

} // namespace zarv::client

#endif
