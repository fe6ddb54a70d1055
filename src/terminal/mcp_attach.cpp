/*
 * Prepares what an agent program needs to reach the local MCP endpoint: arguments, and for claude
 * a JSON file as well. The caller takes the folder from config_dir, has write_claude_config_with
 * fill it, passes the resulting path through cmd_safe_config_path and hands it to extra_args. File
 * name and content derive from the same port and server list, so equal inputs lead back to the
 * same file, which is rewritten only when its content differs.
 */
#include "terminal/mcp_attach.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/atomic_write.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"
#include "terminal/launch.hpp"

namespace quorvy::terminal::mcp_attach {

namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;

std::string endpoint_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// b must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined; sip_round
// passes 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes the four words in place. The order of the steps is part of the algorithm: changing it
// changes the hashes, and with them the configuration file names.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// Without padding: 0xab gives "ab", so the file name suffix varies in length, up to 16 digits.
std::string hex(std::uint64_t v) {
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

Json server_entry(std::string url, std::string authorization) {
    Json headers = Json::object();
    headers["Authorization"] = std::move(authorization);
    Json entry = Json::object();
    entry["type"] = "http";
    entry["url"] = std::move(url);
    entry["headers"] = std::move(headers);
    return entry;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    // Key of all zero bits.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    const std::size_t len = bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // With 11 bytes, whole is 8: one full block is mixed here and the other three bytes go into
    // the last block.
    const std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Builds the word from its lowest byte up by shifting, so the hash is the same whatever
        // the machine's byte order.
        for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the up to seven leftover bytes fill the places
    // below it, so they cannot overlap. This block is mixed even when nothing is left over.
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (std::size_t k = 0; k < len % 8; ++k) last |= static_cast<std::uint64_t>(p[whole + k]) << (8 * k);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    // Three closing rounds against one per block: the 3 and the 1 in the algorithm's name.
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::vector<std::string> extra_args(std::string_view kind, std::uint16_t port,
                                    const std::optional<fs::path>& config_path) {
    // Each -c carries one key=value setting, and config_path is not used. An unknown kind gets no
    // arguments at all.
    if (kind == "codex")
        return {"-c", "mcp_servers." + std::string(kServerName) + ".url=" + endpoint_url(port), "-c",
                "mcp_servers." + std::string(kServerName) + ".bearer_token_env_var=" + std::string(launch::kTokenEnv)};
    if (kind == "claude")
        return {"--mcp-config", config_path ? common::utf8_lossy(config_path->string()) : std::string()};
    return {};
}

std::string conn_token_env(std::string_view server_name) {
    std::string name = "QUORVY_CONN_";
    // Only a to z change: "docs" gives QUORVY_CONN_DOCS, and other bytes stay as they are.
    for (char c : server_name) name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    return name;
}

std::expected<fs::path, std::string> config_dir(const framework::AppHandle& app) {
    auto account = sync::account_dir(app);
    if (!account) return std::unexpected(account.error());
    return *account / "terminal" / "mcp";
}

std::string config_file_name(std::uint16_t port, const std::vector<FurtherServer>& servers) {
    const std::string base = "claude-" + std::to_string(port);
    // The port alone names the plain file, as in claude-4100.json; a hash is added only to keep
    // different server lists on one port apart.
    if (servers.empty()) return base + ".json";
    std::string bytes;
    // The count goes in first as eight bytes, lowest first, and 0xFF closes each text. UTF-8 does
    // not contain that byte, so "ab" with "c" and "a" with "bc" give different input.
    std::uint64_t count = servers.size();
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>((count >> (8 * k)) & 0xff));
    for (const auto& s : servers) {
        bytes += s.name;
        bytes.push_back(static_cast<char>(0xFF));
        bytes += s.url;
        bytes.push_back(static_cast<char>(0xFF));
    }
    return base + "-" + hex(siphash13(bytes)) + ".json";
}

std::string config_content(std::uint16_t port, const std::vector<FurtherServer>& servers) {
    Json members = Json::object();
    // The file holds the variable's name in ${...} rather than its value, so a new token leaves
    // the content unchanged and the existing file can be kept.
    members[std::string(kServerName)] =
        server_entry(endpoint_url(port), "Bearer ${" + std::string(launch::kTokenEnv) + "}");
    // A repeated name replaces the member's value and keeps its position.
    for (const auto& s : servers) members[s.name] = server_entry(s.url, "Bearer ${" + conn_token_env(s.name) + "}");
    Json root = Json::object();
    root["mcpServers"] = std::move(members);
    return root.dump();
}

std::expected<fs::path, std::string> write_claude_config_with(const fs::path& dir, std::uint16_t port,
                                                              const std::vector<FurtherServer>& servers) {
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("mcp_config_dir: " + ec.message());
    const fs::path file = dir / config_file_name(port, servers);
    const std::string content = config_content(port, servers);
    {
        // At most 16 MiB: compared with a configuration of a few lines.
        fs_guard::RegularFileStream in(file, std::uint64_t{16} << 20);
        if (in) {
            std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A read error counts as a difference, and so does a stream that did not open: both
            // lead to the write below.
            if (!in.bad() && existing == content) return file;
        }
    }
    // Replaced whole: an agent starting meanwhile reads the old file or the new one.
    if (auto written = common::write_atomic_steps(file, content, 0666); !written)
        return std::unexpected("mcp_config_write: " + written.error().system_text);
    return file;
}

std::optional<fs::path> cmd_safe_config_path(const fs::path& path) {
    // The whole path is tested, folders included, so an '&' in a parent folder is enough to get
    // nothing back. The path is neither quoted nor altered.
    if (launch::cmd_safe_arg(common::utf8_lossy(path.string()))) return path;
    return std::nullopt;
}

}  // namespace quorvy::terminal::mcp_attach
