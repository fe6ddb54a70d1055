#pragma once
// The team drive's records: the base entry of a synced node, a live remote
// node and an entry of the local index.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::team_drive::model {

enum class Kind { File, Folder };

// SHA-256 of a file's content.
using Hash = std::array<std::uint8_t, 32>;

std::string_view kind_text(Kind kind);
// Only the exact text "folder" is a folder.
Kind kind_of(std::string_view text);
// A stored value of exactly 32 bytes; anything else is no hash.
std::optional<Hash> hash_of(const std::optional<std::string>& bytes);

struct BaseEntry {
    std::string node_id;
    std::optional<std::string> parent_id;
    std::string name;
    Kind kind = Kind::File;
    std::optional<std::string> version_id;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<Hash> hash;
    std::optional<std::uint64_t> file_id;
    bool operator==(const BaseEntry&) const = default;
};

struct RemoteNode {
    std::string node_id;
    std::optional<std::string> parent_id;
    std::string name;
    Kind kind = Kind::File;
    std::optional<std::string> version_id;
    std::uint64_t size = 0;
    bool can_edit = true;
    bool operator==(const RemoteNode&) const = default;
};

struct LocalEntry {
    std::string path;
    Kind kind = Kind::File;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<Hash> hash;
    std::optional<std::uint64_t> file_id;
    bool operator==(const LocalEntry&) const = default;
};

}  // namespace quorvy::team_drive::model
