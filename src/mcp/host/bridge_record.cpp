// The bridge's install record, kept apart so the fuzz build reads it alone.
#include "common/json_read.hpp"
#include "mcp/host/bridge_install.hpp"

namespace quorvy::mcp::bridge_install {

// Invalid UTF-8 in a field is written as the replacement character; the strict handler would make
// dump throw.
std::string InstalledJson::to_text() const {
    Json out = Json::object();
    out["version"] = version;
    out["sha256"] = sha256;
    out["installedAt"] = installed_at;
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

// One bad field discards the whole record: a version given as the number 5 yields none, just as
// broken JSON or a repeated key does, and the status then reads as not installed.
std::optional<InstalledJson> InstalledJson::parse(std::string_view text) {
    auto parsed = common::parse_json(text, common::RepeatedKeys::refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text_of("version"), sha = text_of("sha256"), at = text_of("installedAt");
    if (!version || !sha || !at) return std::nullopt;
    return InstalledJson{std::move(*version), std::move(*sha), std::move(*at)};
}

}  // namespace quorvy::mcp::bridge_install
