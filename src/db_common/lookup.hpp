#pragma once
// Host name lookups inside a connect's deadline. The client libraries look a
// host up with a blocking getaddrinfo before any time-out of theirs starts;
// their imports of it are pointed at bounded_getaddrinfo (redirect_imports),
// which runs the system's lookup on a thread of its own and stops waiting at
// the deadline of the LookupScope open on the calling thread, or soon after
// its give-up flag is set. A lookup given up on ends on its own thread later,
// its answer dropped; only so many may be left waiting at once. A name that
// needs no name server (a number, "localhost", a name of /etc/hosts) is
// answered at once on the calling thread, whatever the others wait for.
#include <netdb.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db_common/pool.hpp"

namespace quorvy::db_common {

inline constexpr int kMaxWaitingLookups = 32;

class LookupScope {
public:
    LookupScope(Clock::time_point deadline, const std::atomic<bool>* give_up);
    ~LookupScope();
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;
    // Why a lookup in this scope was given up, when one was: the connect's
    // error in place of the library's own.
    const std::optional<std::string>& ended() const { return ended_; }

private:
    friend int bounded_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**);
    Clock::time_point deadline_;
    const std::atomic<bool>* give_up_;
    std::optional<std::string> ended_;
    LookupScope* outer_;
};

// While it lives, a lookup of `host` on this thread answers `address` alone
// (a numeric address): a library that tries each address of a name in turn,
// without one time-out over them all, is handed one address at a time.
class PinnedLookup {
public:
    PinnedLookup(std::string host, std::string address);
    ~PinnedLookup();
    PinnedLookup(const PinnedLookup&) = delete;
    PinnedLookup& operator=(const PinnedLookup&) = delete;

private:
    friend int bounded_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**);
    std::string host_;
    std::string address_;
    PinnedLookup* outer_;
};

// Every TCP address of `host` in numeric form, in the order the lookup gave
// them, looked up as bounded_getaddrinfo does; getaddrinfo's code when none.
std::expected<std::vector<std::string>, int> host_addresses(const std::string& host);

// The text of a lookup that had no answer by the connect's deadline.
std::string lookup_timed_out(std::string_view host);

// getaddrinfo's contract; EAI_AGAIN when the scope's wait was given up.
// Outside a scope, the system's own call.
int bounded_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);

}  // namespace quorvy::db_common
