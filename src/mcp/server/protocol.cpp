/*
 * Tells legacy messages from those of the 2026 revision and checks the latter. legacy_version
 * judges by the body alone and yields nothing once it finds a 2026 mark. validate compares the
 * body with the request headers and gives either a ValidRequest or the first Rejection, which
 * rejection_response turns into a status and a JSON-RPC error. The remaining functions build the
 * metadata and cache hints that results carry.
 */
#include "mcp/server/protocol.hpp"

#include "common/text.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/transport.hpp"

namespace quorvy::mcp {

namespace {

using common::json::Json;

// Present and not an object, or an object with a member of the reserved prefix.
bool marks_2026(const Json& meta) {
    if (!meta.is_object()) return true;
    for (const auto& [key, value] : meta.items())
        if (std::string_view(key).starts_with(protocol::META_PREFIX)) return true;
    return false;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Groups of four, "=" worth 0 wherever it stands and one byte less each.
std::optional<std::string> decode_groups(std::string_view text) {
    // Each 4 characters give up to 3 bytes: "TWE=" has the values 19, 22, 4 and 0, whose 24 bits
    // are the bytes 4D, 61 and 00, and the one "=" drops the last, leaving "Ma".
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t bits = 0;
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v = 0;
            if (c == '=') {
                ++pads;
            } else if ((v = base64_value(c)) < 0) {
                return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        // A group must yield at least one byte; this also keeps the length 3 - pads from reaching
        // zero or below.
        if (pads > 2) return std::nullopt;
        // The casts keep the low 8 bits of each shift, which takes the 24 bits apart from the top
        // byte down.
        const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
        out.append(bytes, static_cast<std::size_t>(3 - pads));
    }
    return out;
}

}  // namespace

namespace client_era {

// Looks in `params` and also beside it, so a client that puts `_meta` at the wrong level is not
// taken for a legacy one, and validate has a separate rejection for that mistake.
bool speaks_2026_meta(const Json& message) {
    if (const Json* params = member(message, "params"))
        if (const Json* meta = member(*params, "_meta"); meta && marks_2026(*meta)) return true;
    if (const Json* meta = member(message, "_meta"); meta && marks_2026(*meta)) return true;
    return false;
}

}  // namespace client_era

namespace protocol {

namespace {

bool is_legacy(std::string_view revision) {
    return revision == "2025-11-25" || revision == "2025-06-18" || revision == "2025-03-26";
}

// The header, decoded, equals the text.
bool header_is(const HeaderLookup& headers, std::string_view name, std::string_view expected) {
    // An unset lookup counts as a missing header, and a missing header matches nothing, not even
    // an empty expected text.
    auto raw = headers ? headers(name) : std::nullopt;
    return raw && decode_header_value(*raw) == expected;
}

}  // namespace

// Gives no version for a message that is not an object or bears a 2026 mark. An initialize asking
// for "2025-06-18" gets that revision back; one asking for a revision is_legacy does not know gets
// LEGACY_DEFAULT.
std::optional<std::string> legacy_version(const Json& message, const HeaderLookup&) {
    if (!message.is_object() || client_era::speaks_2026_meta(message)) return std::nullopt;
    if (const Json* method = member(message, "method"); method && *method == "initialize") {
        if (const Json* params = member(message, "params"))
            if (const Json* asked = member(*params, "protocolVersion"); asked && asked->is_string())
                if (is_legacy(asked->get_ref<const std::string&>())) return asked->get<std::string>();
        return std::string(LEGACY_DEFAULT);
    }
    // Later legacy requests are served alike whatever revision header they carry.
    return std::string(LEGACY_DEFAULT);
}

std::string decode_header_value(std::string_view raw) {
    constexpr std::string_view prefix = "=?base64?", suffix = "?=";
    // Prefix and suffix take 9 and 2 characters, so 12 is the shortest form with any content.
    // Without this test "=?base64?=" would pass both other tests by sharing its last "?", and the
    // length computed below would wrap around.
    if (raw.size() < 12 || !raw.starts_with(prefix) || !raw.ends_with(suffix)) return std::string(raw);
    std::string inner;
    // Whitespace goes first because decode_groups refuses it and needs a length divisible by four.
    for (char c : raw.substr(prefix.size(), raw.size() - prefix.size() - suffix.size()))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') inner.push_back(c);
    auto decoded = decode_groups(inner);
    // A value that does not decode to UTF-8 text is returned as it came, so the caller compares
    // the header literally instead of getting an error.
    if (!decoded || !common::is_valid_utf8(*decoded)) return std::string(raw);
    return std::move(*decoded);
}

// Nothing means the method needs no name header. An empty string means it needs one but the body
// has no usable name; validate then still demands the header, and a missing one is a mismatch.
std::optional<std::string> expected_name(std::string_view method, const Json& params) {
    const char* key = method == "tools/call" || method == "prompts/get" ? "name"
                      : method == "resources/read"                     ? "uri"
                                                                       : nullptr;
    if (!key) return std::nullopt;
    const Json* value = member(params, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The order of the checks decides which rejection a client sees: envelope, then `_meta`, then
// headers, then the revision.
std::variant<ValidRequest, Rejection> validate(const Json& message, const HeaderLookup& headers) {
    if (!message.is_object()) return rejection::InvalidRequest{};
    const Json* jsonrpc = member(message, "jsonrpc");
    if (!jsonrpc || *jsonrpc != "2.0") return rejection::InvalidRequest{};
    const Json* method = member(message, "method");
    if (!method || !method->is_string()) return rejection::InvalidRequest{};

    ValidRequest valid;
    valid.method = method->get<std::string>();
    const Json* id = member(message, "id");
    // Only a missing id makes a notification. An id of null is a request, though valid.id is null
    // in both cases, so callers must go by the flag.
    valid.is_notification = id == nullptr;
    valid.id = id ? *id : Json(nullptr);
    const Json* params = member(message, "params");
    valid.params = params ? *params : Json::object();

    // From here on `meta`, `revision` and `asked` lead into valid.params, which must not be
    // replaced or changed until the last check is done.
    const Json* meta = member(valid.params, "_meta");
    if (!meta || !meta->is_object()) {
        if (member(message, "_meta")) return rejection::MetaOutsideParams{};
        return rejection::MissingMeta{std::string(META_PROTOCOL_VERSION)};
    }
    const Json* revision = member(*meta, META_PROTOCOL_VERSION);
    if (!revision || !revision->is_string()) return rejection::MissingMeta{std::string(META_PROTOCOL_VERSION)};
    // Only presence is tested; the value may be anything, null included.
    if (!member(*meta, META_CLIENT_CAPABILITIES)) return rejection::MissingMeta{std::string(META_CLIENT_CAPABILITIES)};
    const std::string& asked = revision->get_ref<const std::string&>();
    if (!header_is(headers, "mcp-protocol-version", asked)) return rejection::HeaderMismatch{};
    if (!header_is(headers, "mcp-method", valid.method)) return rejection::HeaderMismatch{};
    if (auto name = expected_name(valid.method, valid.params))
        if (!header_is(headers, "mcp-name", *name)) return rejection::HeaderMismatch{};
    // Comes last, so an unknown revision is reported as such only if the headers agree with the
    // body; otherwise the client is told of the mismatch.
    if (asked != REVISION_2026) return rejection::UnsupportedVersion{asked};
    return valid;
}

std::pair<std::uint16_t, Json> rejection_response(Json id, const Rejection& rejection) {
    struct Answer {
        std::int32_t code;
        // A view is enough because each branch below returns a string literal, which outlives the
        // visitor.
        std::string_view message;
        std::optional<Json> data;
    };
    const Answer answer = std::visit(
        [](const auto& r) -> Answer {
            using R = std::decay_t<decltype(r)>;
            // R has lost its const and reference, without which is_same_v would match no branch. A
            // rejection type without a branch of its own falls to the last one and is answered as
            // an invalid request.
            if constexpr (std::is_same_v<R, rejection::HeaderMismatch>) {
                return {-32020, "Header does not match request body", std::nullopt};
            } else if constexpr (std::is_same_v<R, rejection::MissingMeta>) {
                Json data = Json::object();
                data["missing"] = r.member;
                return {-32602, "Invalid params", std::move(data)};
            } else if constexpr (std::is_same_v<R, rejection::MetaOutsideParams>) {
                Json data = Json::object();
                data["missing"] = META_PROTOCOL_VERSION;
                data["hint"] = "`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object";
                return {-32602, "Invalid params", std::move(data)};
            } else if constexpr (std::is_same_v<R, rejection::UnsupportedVersion>) {
                Json data = Json::object();
                data["supported"] = Json::array({REVISION_2026});
                data["requested"] = r.requested;
                return {-32022, "Unsupported protocol version", std::move(data)};
            } else {
                return {-32600, "Invalid request", std::nullopt};
            }
        },
        rejection);
    // The status is 400 for each kind of rejection; clients tell them apart by the code and data.
    return {400, errors::error_response(std::move(id), answer.code, answer.message, answer.data)};
}

Json result_meta(std::string_view version) {
    Json info = Json::object();
    info["name"] = "Quorvy";
    info["version"] = std::string(version);
    Json meta = Json::object();
    meta[std::string(META_SERVER_INFO)] = std::move(info);
    return meta;
}

// Changes the result in place and overwrites members already stored under these two names.
void with_cache_hints(Json& result, std::uint64_t ttl_ms) {
    result["ttlMs"] = ttl_ms;
    result["cacheScope"] = "private";
}

Json discover_result(std::string_view version) {
    Json listed = Json::object();
    // True here, unlike in the legacy initialize_result, because dispatch_method offers
    // subscriptions/listen for both kinds of change.
    listed["listChanged"] = true;
    Json capabilities = Json::object();
    capabilities["tools"] = listed;
    capabilities["resources"] = listed;
    Json out = Json::object();
    out["resultType"] = "complete";
    out["supportedVersions"] = Json::array({REVISION_2026});
    out["capabilities"] = std::move(capabilities);
    out["instructions"] = registry::INSTRUCTIONS;
    out["_meta"] = result_meta(version);
    with_cache_hints(out);
    return out;
}

}  // namespace protocol

}  // namespace quorvy::mcp
