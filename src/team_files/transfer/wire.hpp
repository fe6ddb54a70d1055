#pragma once
// The team storage API's request targets and answer records, read strictly:
// unknown keys ignored, a key given twice, a wrong type or a number outside
// its unsigned width makes the answer unreadable.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "team_files/crypto.hpp"

namespace quorvy::team_files::transfer::wire {

using Json = common::json::Json;
template <class T>
using Read = std::expected<T, std::string>;

inline constexpr std::string_view kKeyAlg = "A256GCM-STREAM-v1";

struct NewFile {
    std::optional<std::string> parent_id;  // none: the team's top level
    std::string name;
};
struct NewVersion {
    std::string node_id;
    std::string base_version;
};
using UploadTarget = std::variant<NewFile, NewVersion>;

struct PartUrl {
    std::uint32_t part_number = 0;
    std::string url;
};

struct StartResponse {
    std::string upload_id;
    std::string node_id;
    std::string version_id;
    crypto::FileKey file_key;
    std::string key_alg;
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::vector<PartUrl> parts;
    std::uint64_t url_expires_in = 0;
};

struct PartsResponse {
    std::vector<PartUrl> parts;
    std::uint64_t url_expires_in = 0;
};

struct VersionInfo {
    std::string id;
    std::uint64_t size = 0;
};

struct NodeInfo {
    std::string id;
    std::optional<std::string> parent_id;
    std::optional<VersionInfo> current_version;
};

struct AadIds {
    std::string team_id;
    std::string node_id;
    std::string version_id;
};

struct AccessItem {
    std::string version_id;
    std::string node_id;
    std::string url;
    crypto::FileKey file_key;
    std::uint64_t size = 0;
    std::uint64_t cipher_size = 0;
    std::uint32_t chunk_size = 0;
    std::string key_alg;
    std::optional<std::string> content_mac;
    std::optional<AadIds> aad;
};

struct AccessResponse {
    std::vector<AccessItem> items;
    std::vector<std::string> missing;
    std::uint64_t url_expires_in = 0;
};

struct LinkAccess {
    std::string team_id;
    std::string name;
    AccessItem item;
};

struct ErrorBody {
    std::string error;
    std::optional<std::string> current_version_id;
};

// Record readers over a parsed answer. They take the value by reference so
// that the text of every file key is wiped in place once decoded.
Read<StartResponse> read_start(Json& v);
Read<PartsResponse> read_parts(Json& v);
Read<NodeInfo> read_node_info(Json& v);
Read<AccessResponse> read_access(Json& v);
Read<LinkAccess> read_link_access(Json& v);
Read<ErrorBody> read_error_body(Json& v);
Read<VersionInfo> read_version_info(const Json& v);

// Helpers shared with the node records.
Read<std::string> req_string(const Json& obj, std::string_view key);
Read<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Read<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key);
Read<std::optional<bool>> opt_bool(const Json& obj, std::string_view key);

// Copies the answer text into a buffer of its own, parses it strictly, reads
// the record and zeroes the copy whatever happened.
template <class T, class Reader>
Read<T> parse_text(std::string_view text, Reader reader);
Read<Json> parse_wiped(std::string_view text);
void wipe_strings(Json& v);

template <class T, class Reader>
Read<T> parse_text(std::string_view text, Reader reader) {
    auto v = parse_wiped(text);
    if (!v) return std::unexpected(std::move(v.error()));
    Read<T> out = reader(*v);
    wipe_strings(*v);
    return out;
}

}  // namespace quorvy::team_files::transfer::wire
