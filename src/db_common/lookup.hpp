#pragma once
// Host name lookups inside a connect's deadline. The client libraries look a
// host up with a blocking getaddrinfo before any time-out of theirs starts;
// their imports of it are pointed at bounded_getaddrinfo (redirect_imports),
// which runs the system's lookup on a thread of its own and stops waiting at
// the deadline of the LookupScope open on the calling thread, or soon after
// its give-up flag is set. A lookup given up on ends on its own thread later,
// its answer dropped; only so many may be left waiting at once.
#include <netdb.h>

#include <atomic>
#include <optional>
#include <string>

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

// The text of a lookup that had no answer by the connect's deadline.
std::string lookup_timed_out(std::string_view host);

// getaddrinfo's contract; EAI_AGAIN when the scope's wait was given up.
// Outside a scope, the system's own call.
int bounded_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);

}  // namespace quorvy::db_common
