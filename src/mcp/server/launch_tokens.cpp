/*
 * Keeps a bounded map from token hash to session behind a guarded lock, which each method takes
 * first and holds until it returns. Lookups go through one shared scan, while insert and revoke
 * work on the map directly. If the lock yields nothing, lookups and size answer as for an empty
 * set, insert refuses and revoke does nothing.
 */
#include "mcp/server/launch_tokens.hpp"

namespace quorvy::mcp::launch_tokens {

namespace {

// Every entry is compared whole, so the time taken does not tell where a match was.
template <class F>
void visit_matches(std::map<std::string, std::string>& entries, std::string_view hash, F&& on_match) {
    for (const auto& [key, session] : entries) {
        // A hash of another length cannot match, and skipping it keeps hash[i] within bounds
        // below.
        if (key.size() != hash.size()) continue;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ hash[i]);
        if (diff == 0) on_match(session);
    }
}

}  // namespace

bool LaunchTokens::accepts(std::string_view hash) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return false;
    bool found = false;
    visit_matches(**entries, hash, [&](const std::string&) { found = true; });
    return found;
}

std::optional<std::string> LaunchTokens::session_of(std::string_view hash) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return std::nullopt;
    std::optional<std::string> session;
    visit_matches(**entries, hash, [&](const std::string& s) { session = s; });
    return session;
}

bool LaunchTokens::insert(std::string hash, std::string session) {
    auto entries = entries_.lock("launch tokens");
    // The limit is tested before the key, so at 64 entries even a hash already held is refused;
    // below that, a repeated hash gets the new session.
    if (!entries || (*entries)->size() >= MAX_TOKENS) return false;
    (**entries)[std::move(hash)] = std::move(session);
    return true;
}

void LaunchTokens::revoke(std::string_view session) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return;
    std::erase_if(**entries, [&](const auto& entry) { return entry.second == session; });
}

std::size_t LaunchTokens::size() {
    auto entries = entries_.lock("launch tokens");
    return entries ? (*entries)->size() : 0;
}

}  // namespace quorvy::mcp::launch_tokens
