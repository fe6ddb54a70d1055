// The per-account switch of the Google connectors and what it stops.
#include "common/log.hpp"
#include "common/text.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/presets/presets.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::mcp_client {
namespace google_gate {

// Starts false, so a reader sees Google as not allowed until mcp_client_google_gate stores a
// value.
std::atomic<bool> ALLOWED{false};

// A connector whose preset has the account "google" settles it. Otherwise the address decides: the
// same server as a Google preset, or just the same host, so another path on that host counts too.
bool is_google(const std::optional<std::string>& connector, std::string_view address) {
    if (connector)
        if (auto p = presets::preset(*connector); p && p->account == "google") return true;
    auto url = oauth::parse_url(common::trim_unicode_space(address));
    if (!url || url->host.empty()) return false;
    for (const auto& p : presets::all()) {
        if (p.account != "google") continue;
        if (same_server(p.server_address, address)) return true;
        if (auto own = oauth::parse_url(p.server_address); own && !own->host.empty() && own->host == url->host)
            return true;
    }
    return false;
}

bool session_is_google(const Session& session) {
    // The shared slot is enough by itself; a session in another slot is judged by its address
    // alone.
    if (session.slot == "account:google") return true;
    return is_google(std::nullopt, session.url);
}

std::size_t stop_google_sessions() {
    return sessions::take_if([](const std::string&, const Session& s) { return session_is_google(s); }).size();
}

}  // namespace google_gate

Json mcp_client_google_gate(framework::AppHandle& app, bool allowed, bool forget, std::vector<std::string> server_ids) {
    auto log = common::logger("quorvy::mcp_client::google_gate");
    // Stored before the sessions are stopped, so code that reads the switch during the clean-up
    // already sees it off.
    google_gate::ALLOWED.store(allowed);
    if (allowed) return Json(nullptr);
    if (const std::size_t stopped = google_gate::stop_google_sessions(); stopped > 0)
        log->info("mcp: Google integrations are off for this account; stopped {} connection(s)", stopped);
    if (forget) {
        const std::string owner = secure_storage::backend_owner(app);
        // The shared slot is cleared even when `server_ids` is empty. `forget` has no effect while
        // Google is allowed, since that case returned above.
        std::vector<std::string> slots{"account:google"};
        for (auto& id : server_ids) slots.push_back(std::move(id));
        for (const auto& slot : slots) forget_local(app, slot, owner);
        log->info("mcp: Google integrations were turned off for this account; the Google sign-in was removed from "
                  "this computer");
    }
    return Json(nullptr);
}

}  // namespace quorvy::mcp_client
