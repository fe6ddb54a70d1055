#pragma once
// Reading spooled response bodies back in slices, only from inside the
// response folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvy::response_spool {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kMaxChunk = 2 * 1024 * 1024;

struct FileChunk {
    std::string data_base64;
    std::uint64_t next_offset = 0;
    bool done = false;
};

Json to_json(const FileChunk& chunk);

// Reads at most min(length, 2 MiB) bytes at offset of a file inside folder.
std::expected<FileChunk, std::string> read_chunk(const std::filesystem::path& folder, const std::string& path,
                                                 std::uint64_t offset, std::uint64_t length);

}  // namespace quorvy::response_spool
