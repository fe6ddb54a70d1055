// The sign-in record as stored text, and the clock its expiry is read against.
#include <mutex>

#include "common/json_read.hpp"
#include "common/secret.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::uint64_t()>& clock_override() {
    static std::function<std::uint64_t()> c;
    return c;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Tokens::~Tokens() {
    common::wipe(access_token.data(), access_token.size());
    if (refresh_token) common::wipe(refresh_token->data(), refresh_token->size());
}

std::uint64_t now_seconds() {
    {
        std::lock_guard lock(clock_mutex());
        if (clock_override()) return clock_override()();
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void set_clock_for_tests(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(clock_mutex());
    clock_override() = std::move(clock);
}

std::string to_text(const Tokens& t) {
    Json j = Json::object();
    j["access_token"] = t.access_token;
    j["refresh_token"] = optional_text(t.refresh_token);
    j["expires_at"] = t.expires_at;
    j["token_endpoint"] = t.token_endpoint;
    j["client_id"] = t.client_id;
    j["resource"] = t.resource;
    j["connector"] = optional_text(t.connector);
    j["server_url"] = t.server_url;
    j["scope"] = optional_text(t.scope);
    j["email"] = optional_text(t.email);
    j["sub"] = optional_text(t.sub);
    std::string out = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    // The JSON value held copies of both tokens.
    for (const char* key : {"access_token", "refresh_token"})
        if (auto& v = j[key]; v.is_string()) {
            auto& s = v.get_ref<std::string&>();
            common::wipe(s.data(), s.size());
        }
    return out;
}

std::optional<Tokens> tokens_from_text(std::string_view text) {
    auto parsed = common::parse_json(text, common::RepeatedKeys::refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    struct WipeTokens {
        Json& j;
        ~WipeTokens() {
            for (const char* key : {"access_token", "refresh_token"})
                if (auto it = j.find(key); it != j.end() && it->is_string()) {
                    auto& s = it->get_ref<std::string&>();
                    common::wipe(s.data(), s.size());
                }
        }
    } wipe{*parsed};
    const Json& j = *parsed;
    Tokens t;
    auto text_of = [&](const char* key, std::string& out, bool required) {
        auto it = j.find(key);
        if (it == j.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto nullable = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_of("access_token", t.access_token, true) || !nullable("refresh_token", t.refresh_token) ||
        !text_of("token_endpoint", t.token_endpoint, true) || !text_of("client_id", t.client_id, true) ||
        !text_of("resource", t.resource, true) || !nullable("connector", t.connector) ||
        !text_of("server_url", t.server_url, false) || !nullable("scope", t.scope) || !nullable("email", t.email) ||
        !nullable("sub", t.sub))
        return std::nullopt;
    if (auto it = j.find("expires_at"); it != j.end()) {
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return std::nullopt;
        t.expires_at = it->get<std::uint64_t>();
    }
    return t;
}

}  // namespace quorvy::mcp_client::oauth
