#include "mcp_client/presets/presets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace quorvy::mcp_client::presets {
namespace {

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Settings>& current() {
    static std::optional<Settings> s;
    return s;
}

Settings settings() {
    std::lock_guard lock(settings_mutex());
    if (!current()) current() = settings_from_environment();
    return *current();
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        std::size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

Preset make(std::string id, const Settings& s, std::vector<std::string> names, std::string required,
            const std::string& host) {
    Preset p;
    p.id = std::move(id);
    p.client_id = s.client_id;
    p.client_secret = s.client_secret;
    std::string scope = "openid email";
    for (const auto& n : names) scope += " https://" + s.api_host + "/auth/" + n;
    p.scope = std::move(scope);
    p.extra = {{"access_type", "offline"}, {"prompt", "consent"}, {"include_granted_scopes", "true"}};
    p.required_scope = "https://" + s.api_host + "/auth/" + required;
    p.server_address = "https://" + host + "/mcp/v1self";
    p.account = "google";
    p.revocation = "https://" + s.oauth_host + "/revoke";
    p.resource = false;
    return p;
}

}  // namespace

Settings settings_from_environment() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return Settings{env("QUORVY_GOOGLE_CLIENT_ID"),    env("QUORVY_GOOGLE_CLIENT_SECRET"),
                    env("QUORVY_GOOGLE_OAUTH_HOST"),   env("QUORVY_GOOGLE_API_HOST"),
                    env("QUORVY_GOOGLE_GMAIL_HOST"),   env("QUORVY_GOOGLE_DRIVE_HOST"),
                    env("QUORVY_GOOGLE_CALENDAR_HOST"), env("QUORVY_GOOGLE_DOCS_HOST")};
}

void configure(Settings s) {
    std::lock_guard lock(settings_mutex());
    current() = std::move(s);
}

std::vector<Preset> all() {
    const Settings s = settings();
    return {make("gmail", s, {"gmail.readonly", "gmail.compose", "gmail.modify"}, "gmail.modify", s.gmail_host),
            make("gdrive", s, {"drive.readonly", "drive.file"}, "drive.readonly", s.drive_host),
            make("gcalendar", s,
                 {"calendar.calendarlist.readonly", "calendar.events.freebusy", "calendar.events.readonly",
                  "calendar.events"},
                 "calendar.events", s.calendar_host),
            make("gdocs", s, {"drive.readonly", "drive.file", "documents.readonly", "documents"}, "documents",
                 s.docs_host)};
}

std::optional<Preset> preset(std::string_view id) {
    if (id != "gmail" && id != "gdrive" && id != "gcalendar" && id != "gdocs") return std::nullopt;
    for (auto& p : all())
        if (p.id == id) return p;
    return std::nullopt;
}

std::string scope_for(const Preset& p, const std::vector<std::string>& also) {
    std::vector<std::string> list;
    auto add = [&](std::string_view scope) {
        for (auto& w : words(scope))
            if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(std::move(w));
    };
    add(p.scope);
    for (const auto& id : also)
        if (auto other = preset(id); other && !p.account.empty() && other->account == p.account) add(other->scope);
    std::string out;
    for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
    return out;
}

bool granted(const std::optional<std::string>& granted_scope, std::string_view needed) {
    if (!granted_scope) return true;
    const auto have = words(*granted_scope);
    for (const auto& w : words(needed))
        if (std::find(have.begin(), have.end(), w) == have.end()) return false;
    return true;
}

}  // namespace quorvy::mcp_client::presets
