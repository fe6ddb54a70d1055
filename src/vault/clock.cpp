#include "vault/clock.hpp"

#include <chrono>

#include "sync/engine/neighbours.hpp"
#include "vault_core/time.hpp"

namespace quorvy::vault {

std::int64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_unix_millis() { return sync::neighbours::now_unix_millis(); }

std::string iso8601_now() { return vault_core::time::iso8601_from_unix(now_unix()); }

}  // namespace quorvy::vault
