#pragma once
// The installer of the stdio bridge program: the bridge folder of the
// installation, its install record, the status the settings page shows, and
// the verified download that puts the program in place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::mcp::bridge_install {

using Json = common::json::Json;

inline constexpr std::string_view PROGRAM = "quorvy-mcp-bridge";
inline constexpr std::string_view RECORD = "installed.json";
inline constexpr std::string_view STAGING = ".staging";
inline constexpr std::string_view PART = "bridge.part";
// Longer bodies are refused: no bridge build comes near this.
inline constexpr std::size_t MAX_DOWNLOAD = std::size_t{64} << 20;

inline constexpr std::string_view CANNOT_VERIFY = "bridge_cannot_verify";
inline constexpr std::string_view UNSUPPORTED_PLATFORM = "bridge_unsupported_platform";
inline constexpr std::string_view DOWNLOAD_FAILED = "bridge_download_failed";
inline constexpr std::string_view NOT_PUBLISHED = "bridge_not_published_for_this_version";
inline constexpr std::string_view CHECKSUM_MISMATCH = "bridge_checksum_mismatch";
inline constexpr std::string_view IN_USE = "bridge_in_use";

// The new program stands under its name; its record is not yet written.
inline constexpr std::string_view kStepPlaced = "bridge-install.placed";

struct InstalledJson {
    std::string version;
    std::string sha256;
    std::string installed_at;

    // Two-space indented, {version, sha256, installedAt}.
    std::string to_text() const;
    // All three keys present as texts, none twice; others ignored.
    static std::optional<InstalledJson> parse(std::string_view text);
};

struct BridgeStatus {
    std::string state;  // "installed", "update_available", "not_installed"
    std::string path;
    std::optional<std::string> installed_version;
    std::string app_version;

    // {state, path, installedVersion, appVersion}
    Json to_json() const;
};

enum class FetchError { NotFound, Failed };

class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual std::expected<std::string, FetchError> fetch(const std::string& url) = 0;
};

// HTTPS to the release host only; 120 s for the whole request; at most MAX_DOWNLOAD bytes.
class HttpFetcher final : public Fetcher {
public:
    HttpFetcher() = default;
    // The release hosts the address must be on and roots trusted beside the system's.
    HttpFetcher(std::vector<std::string> release_hosts, std::vector<std::string> extra_roots);
    std::expected<std::string, FetchError> fetch(const std::string& url) override;

private:
    std::optional<std::vector<std::string>> hosts_;  // none: the official ones
    std::vector<std::string> extra_roots_;
};

// The steps install_with reached, from "fetch", "hash-compare", "set-permissions", "rename".
using Trail = std::vector<std::string>;
using Outcome = std::expected<std::filesystem::path, std::string>;

// The SHA-256 of this version's bridge asset, built into release builds only.
std::optional<std::string_view> expected_digest();
// The asset name of the running platform, when one is published.
std::optional<std::string_view> asset_name();
// https://<release host>/<version>/<asset>.
std::optional<std::string> download_address(std::string_view release_host, std::string_view version);

std::expected<std::filesystem::path, std::string> bridge_dir(const framework::AppHandle& app);
std::optional<InstalledJson> read_installed(const std::filesystem::path& dir);
BridgeStatus status_for(const std::filesystem::path& dir, std::string_view app_version);
// Removes .staging, and brings back a program an interrupted install set aside.
void sweep_staging(const std::filesystem::path& dir);
std::int64_t now_ms();

// Download, verify, move in, record. Callers hold install_lock().
std::pair<Outcome, Trail> install_with(Fetcher& fetcher, const std::filesystem::path& dir, std::string_view version,
                                       std::optional<std::string_view> expected, std::string_view release_host);

// Held by an install for its whole run; a status query sweeps only while it is free.
std::mutex& install_lock();

namespace test_hooks {
// Tests only: the next install's final rename fails as a refused rename would.
void fail_next_final_rename();
}  // namespace test_hooks

// mcp_bridge_status and mcp_bridge_install.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::mcp::bridge_install
