/*
 * Answers host lookups from the nearest source that can: a pin on the thread, the system's own
 * call for numbers and outside a scope, the hosts file or loopback, and last a detached thread
 * running getaddrinfo. Scopes and pins are thread-local stacks linked by their constructors and
 * destructors, so they must end on the thread that opened them, innermost first. Caller and lookup
 * thread share one Pending, whose mutex decides who owns the answer, and a process-wide counter
 * bounds the threads still running.
 */
#include "db_common/lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "db_common/collect.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_common {
namespace {

// The innermost open scope of this thread; a lookup goes by its deadline and flag alone and does
// not consult the outer ones.
thread_local LookupScope* t_scope = nullptr;
// Lookups whose threads are still running, given up on or not.
std::atomic<int> waiting_lookups{0};

// One lookup on its own thread; whoever finishes last of it and its caller frees it.
struct Pending {
    // Guards done, dropped, rc and list. The lookup's inputs below are written before the thread
    // starts and only read after that.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool dropped = false;  // the caller stopped waiting
    int rc = EAI_AGAIN;
    addrinfo* list = nullptr;
    std::optional<std::string> node, service;
    addrinfo hints{};
    bool has_hints = false;
};

// Only the innermost pin is compared with a lookup's host, so a nested pin for another host hides
// the outer one while it lives.
thread_local PinnedLookup* t_pin = nullptr;

bool numeric(const char* node) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, node, buf) == 1 || ::inet_pton(AF_INET6, node, buf) == 1;
}

// The hosts file is read whole up to this; a larger one is left to the system.
constexpr std::uint64_t kMaxHostsFileBytes = std::uint64_t{1} << 20;

// The addresses /etc/hosts gives the name, in the file's order.
std::vector<std::string> hosts_file_addresses(std::string_view name) {
    std::vector<std::string> out;
    auto text = fs_guard::read_regular_file("/etc/hosts", kMaxHostsFileBytes);
    if (!text) return out;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at < line.size();) {
            at = line.find_first_not_of(" \t\r", at);
            if (at == std::string_view::npos) break;
            const std::size_t stop = std::min(line.size(), line.find_first_of(" \t\r", at));
            words.push_back(line.substr(at, stop - at));
            at = stop;
        }
        for (std::size_t i = 1; i < words.size(); ++i)
            if (common::ascii_iequals(words[i], name)) {
                // An address given to the name on several lines is kept once, at its first place.
                if (std::ranges::find(out, words[0]) == out.end()) out.emplace_back(words[0]);
                break;
            }
    }
    return out;
}

bool is_localhost(std::string_view name) {
    // The root dot goes first, so "localhost." matches. "db.localhost" matches by its last 10
    // characters, while ".localhost" alone, being exactly 10 long, does not.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return common::ascii_iequals(name, "localhost") ||
           (name.size() > 10 && common::ascii_iequals(name.substr(name.size() - 10), ".localhost"));
}

// The numeric address's own answer, as the system gives it for the hints.
int numeric_answer(const std::string& address, const char* service, const addrinfo* hints, addrinfo** res) {
    addrinfo numeric_hints{};
    if (hints) {
        // AI_ADDRCONFIG ties an answer to the address families configured on the machine; without
        // it an address already chosen does not depend on them.
        numeric_hints.ai_flags = hints->ai_flags & ~(AI_CANONNAME | AI_ADDRCONFIG);
        numeric_hints.ai_family = hints->ai_family;
        numeric_hints.ai_socktype = hints->ai_socktype;
        numeric_hints.ai_protocol = hints->ai_protocol;
    }
    // Keeps name servers out of it: text that is not a numeric address fails instead of being
    // looked up.
    numeric_hints.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(address.c_str(), service, &numeric_hints, res);
}

// The answer for a name that needs no name server: the addresses of
// /etc/hosts, or the loopback ones for "localhost" and the names below it;
// none for any other name.
std::optional<int> local_answer(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    std::vector<std::string> addresses = hosts_file_addresses(node);
    if (addresses.empty() && is_localhost(node)) addresses = {"127.0.0.1", "::1"};
    if (addresses.empty()) return std::nullopt;
    // Each address's own list, joined in order: each entry is freed on its own.
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    int last = EAI_NONAME;
    for (const auto& address : addresses) {
        addrinfo* list = nullptr;
        last = numeric_answer(address, service, hints, &list);
        // An address the hints rule out, such as ::1 under AF_INET, is passed over. A failure code
        // is returned only when no address gave an entry, and then it is the last one's.
        if (last != 0 || !list) continue;
        *tail = list;
        while (*tail) tail = &(*tail)->ai_next;
    }
    if (!head) return last == 0 ? EAI_NONAME : last;
    *res = head;
    return 0;
}

}  // namespace

PinnedLookup::PinnedLookup(std::string host, std::string address)
    : host_(std::move(host)), address_(std::move(address)), outer_(t_pin) {
    t_pin = this;
}

PinnedLookup::~PinnedLookup() { t_pin = outer_; }

std::expected<std::vector<std::string>, int> host_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (const int rc = bounded_getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) return std::unexpected(rc);
    std::vector<std::string> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* at = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        // The family is tested before inet_ntop runs, so the pointer chosen above is read only for
        // the two families it was made for.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !::inet_ntop(ai->ai_family, at, text, sizeof text))
            continue;
        if (std::ranges::find(out, std::string(text)) == out.end()) out.emplace_back(text);
    }
    if (list) ::freeaddrinfo(list);
    // A caller that gets a list can count on at least one address in it.
    if (out.empty()) return std::unexpected(EAI_NONAME);
    return out;
}

LookupScope::LookupScope(Clock::time_point deadline, const std::atomic<bool>* give_up)
    : deadline_(deadline), give_up_(give_up), outer_(t_scope) {
    t_scope = this;
}

LookupScope::~LookupScope() { t_scope = outer_; }

std::string lookup_timed_out(std::string_view host) {
    return "the lookup of host \"" + cut_text(host) + "\" had no answer before the connect's time limit";
}

int bounded_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    LookupScope* scope = t_scope;
    if (PinnedLookup* pin = t_pin; pin && node && common::ascii_iequals(pin->host_, node))
        return numeric_answer(pin->address_, service, hints, res);
    // A number needs no name server.
    if (!scope || !node || numeric(node) || (hints && (hints->ai_flags & AI_NUMERICHOST)))
        return ::getaddrinfo(node, service, hints, res);
    // Nor does a name of the hosts file, nor "localhost": neither waits
    // behind lookups that do.
    if (auto local = local_answer(node, service, hints, res)) return *local;
    if (scope->ended_) return EAI_AGAIN;  // the scope already ran out: no further lookup starts
    // The lookup thread may outlive this call and the caller's arguments, so it works on copies
    // held in Pending, which its own shared_ptr keeps alive.
    auto pending = std::make_shared<Pending>();
    pending->node = node;
    if (service) pending->service = service;
    if (hints) {
        pending->has_hints = true;
        pending->hints.ai_flags = hints->ai_flags;
        pending->hints.ai_family = hints->ai_family;
        pending->hints.ai_socktype = hints->ai_socktype;
        pending->hints.ai_protocol = hints->ai_protocol;
    }
    // fetch_add gives the count before this lookup: 31 lets it run as the 32nd, 32 refuses it and
    // the place is given back. Adding first keeps two callers from both taking the last place.
    if (waiting_lookups.fetch_add(1) >= kMaxWaitingLookups) {
        waiting_lookups.fetch_sub(1);
        scope->ended_ = "too many host lookups are still waiting for a name server's answer; the lookup of host \"" +
                        cut_text(node) + "\" was not started";
        return EAI_AGAIN;
    }
    try {
        std::thread([pending] {
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(pending->node->c_str(), pending->service ? pending->service->c_str() : nullptr,
                                         pending->has_hints ? &pending->hints : nullptr, &list);
            {
                std::lock_guard lock(pending->mutex);
                // With the caller gone nobody else would free the list, so it is freed here;
                // otherwise it passes to the caller through Pending.
                if (pending->dropped) {
                    if (rc == 0 && list) ::freeaddrinfo(list);
                } else {
                    pending->rc = rc;
                    pending->list = list;
                }
                pending->done = true;
            }
            pending->changed.notify_all();
            // The place is freed only after getaddrinfo has returned, so a lookup given up on
            // still counts against the bound until then.
            waiting_lookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        waiting_lookups.fetch_sub(1);
        return EAI_AGAIN;
    }
    std::unique_lock lock(pending->mutex);
    for (;;) {
        // Looked at before the flag and the deadline, so an answer already there is handed out
        // even when time has just run out.
        if (pending->done) {
            *res = pending->list;
            return pending->rc;
        }
        if (scope->give_up_ && scope->give_up_->load()) {
            scope->ended_ = std::string(kAcquireAbandoned);
            break;
        }
        const auto now = Clock::now();
        if (now >= scope->deadline_) {
            scope->ended_ = lookup_timed_out(node);
            break;
        }
        auto until = scope->deadline_;
        // Setting the flag does not signal `changed`, so it is polled: with 10 s left the wait
        // still wakes after 50 ms to look at it.
        if (scope->give_up_) until = std::min(until, now + std::chrono::milliseconds(50));
        pending->changed.wait_until(lock, until);
    }
    // Set with the mutex still held since the last look at `done`, so the thread cannot store an
    // answer in between that nobody would free.
    pending->dropped = true;
    return EAI_AGAIN;
}

}  // namespace quorvy::db_common
