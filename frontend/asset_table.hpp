#pragma once
// The front-end asset table as the build step lays it out: Brotli streams keyed
// by absolute URL path, with a perfect-hash slot index computed at build time.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvy::frontend {

struct AssetEntry {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
};

struct AssetTable {
    const AssetEntry* entries;
    std::size_t count;
    const std::int32_t* slots;  // slot -> entry index, -1 for an empty slot
    std::size_t slot_count;     // a power of two
    std::uint64_t seed;
};

const AssetTable& asset_table();

// FNV-1a with a seed; the packer searches for a seed that sends every key to a
// slot of its own.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

}  // namespace quorvy::frontend
