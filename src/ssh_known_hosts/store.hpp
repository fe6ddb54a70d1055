#pragma once
// The known_hosts.json file: reading with its outcomes, the three readers, the
// atomic write, and the locked upsert and remove.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ssh_known_hosts/ssh_known_hosts.hpp"

namespace quorvy::ssh_known_hosts::store {

namespace fs = std::filesystem;

struct Missing {};
struct Hosts {
    std::vector<KnownHost> hosts;
};
struct Unreadable {};
struct Newer {
    std::uint64_t version;
};
struct Io {
    std::string error;
};
using Loaded = std::variant<Missing, Hosts, Unreadable, Newer, Io>;

// Serialises every read-decide-write of the file; it guards no data.
std::mutex& store_lock();

// Parses a document's bytes (no file access).
Loaded parse(std::string_view bytes);
// The variant name and data, for diagnostics.
std::string describe(const Loaded& loaded);
// The pretty-printed document with v 1.
std::string serialise(const std::vector<KnownHost>& hosts);

Loaded load(const fs::path& path);
std::vector<KnownHost> read_from(const fs::path& path);
std::expected<std::vector<KnownHost>, HostKeyError> hosts_for_check(const fs::path& path);
std::expected<std::vector<KnownHost>, std::string> load_for_write(const fs::path& path);
std::expected<void, std::string> write_to(const fs::path& path, const std::vector<KnownHost>& hosts);
std::expected<void, HostKeyError> upsert(const fs::path& path, const KnownHost& entry);
std::expected<bool, std::string> remove(const fs::path& path, std::string_view host, std::uint16_t port);

}  // namespace quorvy::ssh_known_hosts::store
