#pragma once
// The two protocol generations on one endpoint: which one serves a message,
// the checks of a 2026-07-28 request against its headers with their fixed
// refusals, and the result pieces that belong to the revision (server
// information, cache hints, the discovery result). Pure functions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.hpp"

namespace quorvy::mcp::client_era {

// Whether the message marks itself as revision 2026-07-28 through a `_meta`
// (the one of `params` first, then a top-level one).
bool speaks_2026_meta(const common::json::Json& message);

}  // namespace quorvy::mcp::client_era

namespace quorvy::mcp::protocol {

using Json = common::json::Json;

inline constexpr std::string_view REVISION_2026 = "2026-07-28";
inline constexpr std::string_view LEGACY_DEFAULT = "2025-11-25";
inline constexpr std::string_view META_PREFIX = "io.modelcontextprotocol/";
inline constexpr std::string_view META_PROTOCOL_VERSION = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view META_CLIENT_CAPABILITIES = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view META_SERVER_INFO = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view META_CLIENT_INFO = "io.modelcontextprotocol/clientInfo";

// A lower-case header name to the raw value of the first such header.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view)>;

// The legacy revision that serves the message, or none for revision 2026-07-28.
std::optional<std::string> legacy_version(const Json& message, const HeaderLookup& headers);

// "=?base64?...?=" stands for the UTF-8 text it encodes; any other value, and
// one that does not decode, stands for itself.
std::string decode_header_value(std::string_view raw);

// What Mcp-Name must carry for the method, or none when it needs no such header.
std::optional<std::string> expected_name(std::string_view method, const Json& params);

struct ValidRequest {
    std::string method;
    Json id;      // null when absent
    Json params;  // an empty object when absent
    bool is_notification = false;
};

namespace rejection {
struct HeaderMismatch {};
struct MissingMeta {
    std::string member;
};
struct MetaOutsideParams {};
struct UnsupportedVersion {
    std::string requested;
};
struct InvalidRequest {};
}  // namespace rejection

using Rejection = std::variant<rejection::HeaderMismatch, rejection::MissingMeta, rejection::MetaOutsideParams,
                               rejection::UnsupportedVersion, rejection::InvalidRequest>;

std::variant<ValidRequest, Rejection> validate(const Json& message, const HeaderLookup& headers);

// Always HTTP 400 with the rejection's JSON-RPC error.
std::pair<std::uint16_t, Json> rejection_response(Json id, const Rejection& rejection);

// {"io.modelcontextprotocol/serverInfo": {"name": "Quorvy", "version": version}}
Json result_meta(std::string_view version);
inline constexpr std::uint64_t CACHE_TTL_MS = 60000;
// ttlMs (60000 unless given) and cacheScope "private", replacing members so named.
void with_cache_hints(Json& result, std::uint64_t ttl_ms = CACHE_TTL_MS);
Json discover_result(std::string_view version);

}  // namespace quorvy::mcp::protocol
