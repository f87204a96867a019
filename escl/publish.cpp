/*
 * Keeps a set of mDNS services announced through Avahi. Avahi's poll thread runs the callbacks
 * while set() is called from outside, so client and entries are shared under the poll lock. set()
 * compares the wanted services with entries and adds or removes the difference. add() does nothing
 * until the client is running; clientCallback() then adds all entries, so services may be set
 * before the daemon is there.
 */
#include "publish.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>
#include <map>

namespace zarv::escl {

namespace {
constexpr const char* kServiceType = "_uscan._tcp";
}

// set() compares this list as a whole, order included, so a change in any value makes it withdraw
// the service and announce it again.
std::vector<std::pair<std::string, std::string>> serviceTxt(const std::string& root, const std::string& uuid,
                                                            const std::string& makeAndModel, bool duplex,
                                                            const std::string& note)
{
    return {
        {"txtvers", "1"},
        {"vers", "2.63"},
        {"rs", root},
        {"ty", makeAndModel},
        {"UUID", uuid},
        {"representation", "/icon.png"},
        {"cs", "binary,grayscale,color"},
        {"is", "platen,adf"},
        {"pdl", "application/pdf,image/jpeg,image/png"},
        {"duplex", duplex ? "T" : "F"},
        {"note", note},
    };
}

struct Publisher::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Keeps the notice to one per outage: connect() and clientCallback() both set it, and reaching
    // the running state clears it.
    bool toldMissing = false;

    struct Entry {
        Service service;
        std::string name; // the name in use (after collisions)
        AvahiEntryGroup* group = nullptr;
    };
    std::map<std::string, Entry> entries; // by key; touched with the poll locked

    // Handles a name found taken after the commit; a clash seen at once is handled in add(). Runs
    // on the poll thread with the lock held.
    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (state != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        for (auto& [k, e] : self->entries) {
            if (e.group != g)
                continue;
            // Avahi counts upwards, so "Scanner" becomes "Scanner #2" and then "Scanner #3". The
            // string is allocated by Avahi and must go back through avahi_free().
            char* alt = avahi_alternative_service_name(e.name.c_str());
            std::fprintf(stderr, "zarv-escl: service name '%s' is taken; now '%s'\n", e.name.c_str(), alt);
            e.name = alt;
            avahi_free(alt);
            // Empties the group but keeps it, so add() can fill it again under the new name.
            avahi_entry_group_reset(g);
            self->add(e);
        }
    }

    // Expects the entry's group to be null or empty. When the client is not running it returns
    // quietly, and the entry stays in the map for clientCallback() to add later.
    void add(Entry& e)
    {
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
            return;
        if (!e.group)
            e.group = avahi_entry_group_new(client, groupCallback, this);
        if (!e.group)
            return;
        AvahiStringList* txt = nullptr;
        // Each call returns the new head of the list, so txt must be reassigned every time.
        for (const auto& [k, v] : e.service.txt)
            txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
        // The unspecified interface and protocol announce on all of them; the null domain and host
        // stand for the default domain and this machine's name.
        int r = avahi_entry_group_add_service_strlst(e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     static_cast<AvahiPublishFlags>(0), e.name.c_str(), kServiceType,
                                                     nullptr, nullptr, static_cast<uint16_t>(e.service.port), txt);
        avahi_string_list_free(txt);
        if (r == AVAHI_ERR_COLLISION) {
            char* alt = avahi_alternative_service_name(e.name.c_str());
            e.name = alt;
            avahi_free(alt);
            // Tries again with the next name. The group exists by now and is reused, and the list
            // was freed above, so the new call builds its own.
            add(e);
            return;
        }
        if (r < 0 || avahi_entry_group_commit(e.group) < 0)
            std::fprintf(stderr, "zarv-escl: cannot publish '%s': %s\n", e.name.c_str(), avahi_strerror(r));
    }

    // A client that waits for the daemon where there is a bus; without a
    // bus it cannot even wait, so set() tries again later.
    void connect()
    {
        int err = 0;
        // Assigned after the call: the callback may have seen a client that
        // a failed creation freed again.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &err);
        if (!client && !toldMissing) {
            std::fprintf(stderr, "zarv-escl: no Avahi daemon: the scanners are not announced on the network "
                                 "until one runs\n");
            toldMissing = true;
        }
    }

    // Freeing the group withdraws its service. The null lets a later call see there is nothing
    // left to free.
    void remove(Entry& e)
    {
        if (e.group)
            avahi_entry_group_free(e.group);
        e.group = nullptr;
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        // Avahi calls this before avahi_client_new() has returned, and add() below already needs
        // the client.
        self->client = c;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->toldMissing = false;
            for (auto& [k, e] : self->entries)
                self->add(e);
            break;
        // The host name is in doubt in these states, so the services are taken back. The groups
        // stay, empty, and the running state fills them again.
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            for (auto& [k, e] : self->entries)
                if (e.group)
                    avahi_entry_group_reset(e.group);
            break;
        case AVAHI_CLIENT_FAILURE:
        case AVAHI_CLIENT_CONNECTING:
            for (auto& [k, e] : self->entries)
                e.group = nullptr; // the client's groups die with its connection
            if (!self->toldMissing) {
                std::fprintf(stderr, "zarv-escl: no Avahi daemon: the scanners are not announced on the network "
                                     "until one runs\n");
                self->toldMissing = true;
            }
            break;
        }
    }
};

// The first connect() needs no lock because the poll thread starts after it. Without a poll object
// the other methods return at once.
Publisher::Publisher() : d_(std::make_unique<Impl>())
{
    d_->poll = avahi_threaded_poll_new();
    if (!d_->poll)
        return;
    d_->connect();
    avahi_threaded_poll_start(d_->poll);
}

// The order matters: stopping the thread first means no callback can touch what is being freed.
// Groups go before the client, which would free them itself and leave stale pointers, and the poll
// goes last because the client uses it.
Publisher::~Publisher()
{
    if (!d_->poll)
        return;
    avahi_threaded_poll_stop(d_->poll);
    for (auto& [k, e] : d_->entries)
        d_->remove(e);
    if (d_->client)
        avahi_client_free(d_->client);
    avahi_threaded_poll_free(d_->poll);
}

// Takes the full set of services, not a change to it: an entry whose key is absent is withdrawn,
// and an empty list withdraws everything.
void Publisher::set(const std::vector<Service>& services)
{
    if (!d_->poll)
        return;
    avahi_threaded_poll_lock(d_->poll);
    if (!d_->client) {
        d_->connect();
        for (auto& [k, e] : d_->entries)
            e.group = nullptr;
    }
    // Points into the caller's list, which is enough as the map does not outlive this call.
    std::map<std::string, const Service*> wanted;
    for (const auto& s : services)
        wanted[s.key] = &s;
    for (auto it = d_->entries.begin(); it != d_->entries.end();) {
        auto w = wanted.find(it->first);
        // A changed port or TXT record counts as gone here, and the loop below then adds it anew.
        // Names are not compared, so an entry keeps an alternative name it was given.
        if (w == wanted.end() || w->second->port != it->second.service.port ||
            w->second->txt != it->second.service.txt) {
            d_->remove(it->second);
            it = d_->entries.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& s : services) {
        if (d_->entries.count(s.key))
            continue;
        Impl::Entry& e = d_->entries[s.key];
        e.service = s;
        // The instance name is a single DNS label, which holds at most 63 bytes.
        e.name = s.name.substr(0, 63);
        d_->add(e);
    }
    // Must be reached on every path after the lock; a return added in between would leave the poll
    // thread blocked.
    avahi_threaded_poll_unlock(d_->poll);
}

} // namespace zarv::escl
