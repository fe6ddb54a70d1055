#include "team_vault/team_vault.hpp"

#include <charconv>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::team_vault {

namespace {

bool id_part(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_'))
            return false;
    return true;
}

bool blank(std::string_view s) { return common::trim(s).empty(); }

// The first n Unicode characters of UTF-8 text (bytes that are not UTF-8 count one each).
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

const Json* member(const Json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& o, std::string_view key, bool empty_is_absent) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (empty_is_absent && s.empty()) return std::nullopt;
    return s;
}

std::expected<std::uint16_t, std::string> port_of(const Json& data) {
    const Json* v = member(data, "port");
    if (!v || v->is_null()) return std::uint16_t{22};
    if (v->is_number()) {
        const std::string out_of_range = "connection port is out of range";
        if (v->is_number_unsigned()) {
            auto n = v->get<std::uint64_t>();
            if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
            return std::unexpected(out_of_range);
        }
        if (v->is_number_integer()) return std::unexpected(out_of_range);
        return std::unexpected(out_of_range);
    }
    if (v->is_string()) {
        std::string_view s = common::trim(v->get_ref<const std::string&>());
        if (s.starts_with('+')) s.remove_prefix(1);
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && port != 0) return port;
    }
    return std::unexpected(std::string("connection port is not a number"));
}

}  // namespace

std::optional<TeamItemRef> parse_team_item_key(std::string_view id) {
    if (id.size() < 5 || !id.starts_with("team:")) return std::nullopt;
    std::string_view rest = id.substr(5);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view team = rest.substr(0, colon), item = rest.substr(colon + 1);
    if (!id_part(team) || !id_part(item)) return std::nullopt;
    return TeamItemRef{std::string(team), std::string(item)};
}

std::string item_url(std::string_view base_url, std::string_view team_id, std::string_view item_id) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/teams/" + std::string(team_id) + "/vault/items/" + std::string(item_id);
}

std::string http_error_message(std::uint16_t status, std::string_view body) {
    switch (status) {
        case 401: return "team vault: your session has expired \u2014 sign in again";
        case 403: return "team vault: you do not have permission to use this credential";
        case 404: return "team vault: this credential is not available to you";
        case 429: return "team vault: too many requests \u2014 try again in a moment";
        default: break;
    }
    std::string out = "team vault request failed (" + std::to_string(status) + ")";
    const std::string_view excerpt = first_chars(body, 200);
    if (!blank(excerpt)) out += ": " + std::string(excerpt);
    return out;
}

std::expected<Json, std::string> decode_item_data(const Json* data) {
    if (data && data->is_object()) return *data;
    if (data && data->is_string()) {
        const auto& text = data->get_ref<const std::string&>();
        if (blank(text)) return std::unexpected(std::string("team credential body is empty"));
        auto parsed = common::parse_json(text);
        if (parsed && parsed->is_object()) return std::move(*parsed);
        return std::unexpected(std::string("team credential body is unreadable"));
    }
    return std::unexpected(std::string("team credential body is missing"));
}

std::expected<vault::SshCredentials, std::string> ssh_credentials_from_item(const Json& item) {
    if (const Json* type = member(item, "item_type"); type && type->is_string() && *type != "sftp")
        return std::unexpected(std::string("not an SFTP connection"));
    const Json* raw = member(item, "data");
    auto data = decode_item_data(raw);
    if (!data) return std::unexpected(data.error());
    if (auto protocol = text_member(*data, "protocol", true); protocol && *protocol != "sftp")
        return std::unexpected(std::string("not an SSH-capable connection (protocol is FTP/FTPS)"));
    auto host = text_member(*data, "host", true);
    if (!host) return std::unexpected(std::string("connection has no host"));
    auto port = port_of(*data);
    if (!port) return std::unexpected(port.error());
    vault::SshCredentials c;
    c.host = std::move(*host);
    c.port = *port;
    c.username = text_member(*data, "username", false).value_or("");
    c.password = text_member(*data, "password", true);
    c.private_key = text_member(*data, "privateKey", true);
    c.passphrase = text_member(*data, "passphrase", true);
    return c;
}

}  // namespace quorvy::team_vault
