#pragma once
// Release downloads: the address gate, the download settings, and the update
// and extension bundle commands with their records.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/local_path.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::app_files {

inline constexpr std::string_view kReleaseCdnHost = "cdn.quorvy.app";
inline constexpr std::string_view kReleaseStorageHost = "quorvy-releases.s3.amazonaws.com";
inline constexpr std::string_view kBundleStorageHost = "s3.eu-central-1.amazonaws.com";
// The bundle host is shared object storage: only this bucket's paths are ours.
inline constexpr std::string_view kBundleStoragePathPrefix = "/quorvy-extensions/";

// The hosts release files and extension bundles are fetched from.
struct ReleaseHosts {
    std::string cdn{kReleaseCdnHost};
    std::string storage{kReleaseStorageHost};
    std::string bundles{kBundleStorageHost};
    // Addresses on the bundle host must have a path starting with this.
    std::string bundles_path_prefix{kBundleStoragePathPrefix};
};

// Managed state read by the download commands; without it the defaults apply.
struct DownloadSettings {
    ReleaseHosts hosts;
    // A transfer that receives nothing for this long is given up.
    std::chrono::milliseconds stall_timeout{30'000};
    // A transfer still running this long after it started is given up, however it trickles.
    std::chrono::milliseconds total_timeout{std::chrono::hours(2)};
    std::uint64_t update_size_limit = std::uint64_t{2} << 30;
    std::uint64_t bundle_size_limit = std::uint64_t{64} << 20;
    // PEM files trusted beside the system's roots.
    std::vector<std::string> extra_root_certificates;
};

// An address that passed the gate: its serialised form, scheme and host.
struct DownloadUrl {
    std::string href;
    std::string scheme;
    std::string host;
};

// An https address on one of the release hosts or the extra hosts (exact
// host names; the port is not looked at). On the bundle host, which serves
// other owners' buckets too, the path must start with the bundle path prefix.
std::expected<DownloadUrl, std::string> release_host_allowed(std::string_view url,
                                                             const std::vector<std::string>& extra_hosts,
                                                             const ReleaseHosts& hosts = {});

struct DownloadUpdateRequest {
    std::string url;
    std::string filename;
    std::optional<std::string> sha256;
    std::optional<std::string> expected_version;
};

struct DownloadExtensionBundleRequest {
    std::string url;
    std::string slug;
    std::string version;
    std::string sha256;
};

struct DownloadResult {
    std::string path;
    std::uint64_t bytes_written = 0;
};
void to_json(nlohmann::ordered_json& j, const DownloadResult& r);

// Events reporting how far a download got: {"filename" | "slug","version", "bytesWritten", "totalBytes"}.
inline constexpr std::string_view kUpdateProgressEvent = "update-download-progress";
inline constexpr std::string_view kBundleProgressEvent = "extension-bundle-download-progress";

using App = framework::AppHandle*;

std::expected<DownloadResult, std::string> download_update(App app, const DownloadUpdateRequest& request);
std::expected<void, std::string> open_update_installer(App app, const common::LocalPath& path,
                                                       const std::optional<std::string>& expected_version);
std::expected<DownloadResult, std::string> download_extension_bundle(App app,
                                                                     const DownloadExtensionBundleRequest& request);
std::expected<void, std::string> delete_extension_bundle(App app, const std::string& slug);
// Ends every update and bundle download running now ("Download cancelled"),
// leaving nothing of them; later downloads run as usual. Called at exit.
void stop_downloads();
inline constexpr std::string_view kDownloadCancelled = "Download cancelled";

// The running program's own version: major.minor.patch with its suffixes.
std::string installed_version(const framework::AppHandle& app);

}  // namespace quorvy::app_files

namespace quorvy::common {

template <>
struct FromJson<app_files::DownloadUpdateRequest> {
    static constexpr std::string_view expecting = "struct DownloadUpdateRequest";
    static Result<app_files::DownloadUpdateRequest> read(const Json& v);
};
template <>
struct FromJson<app_files::DownloadExtensionBundleRequest> {
    static constexpr std::string_view expecting = "struct DownloadExtensionBundleRequest";
    static Result<app_files::DownloadExtensionBundleRequest> read(const Json& v);
};

}  // namespace quorvy::common
