#include "db_common/lookup.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "db_common/collect.hpp"

namespace quorvy::db_common {
namespace {

thread_local LookupScope* t_scope = nullptr;
// Lookups whose threads are still running, given up on or not.
std::atomic<int> waiting_lookups{0};

// One lookup on its own thread; whoever finishes last of it and its caller frees it.
struct Pending {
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

bool numeric(const char* node) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, node, buf) == 1 || ::inet_pton(AF_INET6, node, buf) == 1;
}

}  // namespace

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
    // A number needs no name server.
    if (!scope || !node || numeric(node) || (hints && (hints->ai_flags & AI_NUMERICHOST)))
        return ::getaddrinfo(node, service, hints, res);
    if (scope->ended_) return EAI_AGAIN;  // the scope already ran out: no further lookup starts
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
                if (pending->dropped) {
                    if (rc == 0 && list) ::freeaddrinfo(list);
                } else {
                    pending->rc = rc;
                    pending->list = list;
                }
                pending->done = true;
            }
            pending->changed.notify_all();
            waiting_lookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        waiting_lookups.fetch_sub(1);
        return EAI_AGAIN;
    }
    std::unique_lock lock(pending->mutex);
    for (;;) {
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
        if (scope->give_up_) until = std::min(until, now + std::chrono::milliseconds(50));
        pending->changed.wait_until(lock, until);
    }
    pending->dropped = true;
    return EAI_AGAIN;
}

}  // namespace quorvy::db_common
