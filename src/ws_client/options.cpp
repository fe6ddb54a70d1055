#include "ws_client/ws_client.hpp"

namespace quorvy::common {

Result<ws_client::WsOptions> FromJson<ws_client::WsOptions>::read(const json::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    ws_client::WsOptions o;
    // Numbers present must be numbers (null is a type error); verifyCertificate may be null.
    if (auto it = v.find("handshakeTimeoutMs"); it != v.end()) {
        auto r = FromJson<std::uint64_t>::read(*it);
        if (!r) return std::unexpected(r.error());
        o.handshake_timeout_ms = *r;
    }
    if (auto it = v.find("maxMessageSizeMb"); it != v.end()) {
        auto r = FromJson<std::uint64_t>::read(*it);
        if (!r) return std::unexpected(r.error());
        o.max_message_size_mb = *r;
    }
    auto verify = read_field<std::optional<bool>>(v, "verifyCertificate");
    if (!verify) return std::unexpected(verify.error());
    o.verify_certificate = *verify;
    return o;
}

}  // namespace quorvy::common

namespace quorvy::ws_client {

Json to_json(const OpenPayload& p) {
    auto pairs = [](const auto& list) {
        Json a = Json::array();
        for (const auto& [n, v] : list) a.push_back(Json::array({n, v}));
        return a;
    };
    return Json{{"status", p.status},
                {"requestHeaders", pairs(p.request_headers)},
                {"responseHeaders", pairs(p.response_headers)}};
}

}  // namespace quorvy::ws_client
