// What coding agents started by the application may reach directly: the
// signed-in outside servers over https, with their current access tokens.
#include "mcp_client/passthrough.hpp"

#include <algorithm>
#include <cctype>

#include "mcp_client/mcp_client.hpp"

namespace quorvy::mcp_client {

// Builds the list of servers that agents may reach. passthrough() walks a snapshot of the
// sessions, drops those that fail a check, and names the rest through passthrough_name(), which
// reduces a display name to lowercase ASCII letters, digits and single underscores. The names in
// the result are unique and sorted, and each token travels in SecretBytes.
std::string passthrough_name(std::string_view server_name) {
    std::string name;
    for (unsigned char c : server_name) {
        if (c < 0x80 && std::isalpha(c))
            name += static_cast<char>(std::tolower(c));
        else if (c < 0x80 && std::isdigit(c))
            name += static_cast<char>(c);
        else if ((c < 0x80 || (c & 0xC0) != 0x80) && !name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    if (name.size() > 30) name.resize(30);
    if (name.empty()) name = "connector";
    // "Quorvy Docs" becomes quorvy_docs above and conn_quorvy_docs here.
    if (name.size() >= 6 && name.starts_with("quorvy")) name = "conn_" + name;
    return name;
}

std::vector<PassthroughServer> passthrough() {
    std::vector<PassthroughServer> out;
    for (const auto& [key, s] : sessions::snapshot()) {
        if (!google_gate::ALLOWED.load() && google_gate::session_is_google(*s)) continue;
        if (!s->http() || !s->auth) continue;
        const oauth::Tokens t = s->auth->copy();
        // A token with 60 seconds or less left is skipped; an expiry of 0 skips this check.
        if (t.expires_at != 0 && oauth::now_seconds() + 60 >= t.expires_at) continue;
        if (!s->url.starts_with("https://")) continue;
        std::string name = passthrough_name(s->name);
        while (std::any_of(out.begin(), out.end(), [&](const PassthroughServer& p) { return p.name == name; })) name += "2";
        // A name already taken has had a 2 appended until it is free: docs, docs2, docs22.
        out.push_back(PassthroughServer{std::move(name), s->url, common::SecretBytes(std::string_view(t.access_token))});
    }
    std::sort(out.begin(), out.end(), [](const PassthroughServer& a, const PassthroughServer& b) { return a.name < b.name; });
    return out;
}

}  // namespace quorvy::mcp_client
