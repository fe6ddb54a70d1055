/*
 * Installs the bridge program into one folder under the application's local data and reports which
 * of three states it is in. An install runs under install_lock(): install_with builds the address,
 * has a Fetcher bring the body, writes it to the staging folder, compares its digest, renames it
 * into place and then writes the record. The status itself is not stored: status_for derives it
 * afresh from the record and the program file. sweep_staging runs around an install and on a
 * status query that finds the lock free, which clears what an interrupted run left behind.
 */
#include "mcp/host/bridge_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>

#include "app_files/downloads.hpp"
#include "command/command_table.hpp"
#include "common/bounded_read.hpp"
#include "common/json_read.hpp"
#include "common/atomic_write.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "http_client/client.hpp"
#include "mcp/server/resources.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/server/transport.hpp"

#ifndef QUORVY_MCP_BRIDGE_SHA256
#define QUORVY_MCP_BRIDGE_SHA256 ""
#endif

namespace quorvy::mcp::bridge_install {

namespace {

namespace fs = std::filesystem;
using App = framework::AppHandle*;

constexpr std::string_view BUILT_DIGEST = QUORVY_MCP_BRIDGE_SHA256;

std::atomic<bool> fail_final_rename{false};

std::string_view status_name(const fs::path& dir, const std::optional<InstalledJson>& record,
                             std::string_view app_version) {
    if (!record) return "not_installed";
    std::error_code ec;
    if (!fs::exists(fs::status(dir / PROGRAM, ec))) return "not_installed";
    return record->version == app_version ? "installed" : "update_available";
}

// Equal length and bytes, looked at whole.
bool digests_match(std::string_view computed, std::string_view expected) {
    // Only the expected side is lowered, so the computed digest has to come in lower-case hex.
    const std::string wanted = common::ascii_lower(expected);
    if (wanted.size() != computed.size()) return false;
    // Differences are gathered with OR instead of returning at the first one, so the time taken
    // does not tell how many leading bytes agree.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < computed.size(); ++i)
        diff |= static_cast<unsigned char>(computed[i] ^ wanted[i]);
    return diff == 0;
}

// The download, whole and flushed to disk, in the staging folder.
bool write_part(const fs::path& part, const std::string& bytes) {
    // Mode 0600 has no execute bit; install_with adds it only after the digest has matched.
    return static_cast<bool>(common::write_atomic(part, bytes, 0600));
}

// The answer body, kept while it stays within the cap and the status is 2xx.
class Collect final : public http_request::ResponseSink {
public:
    // The status is stored before it is judged, because fetch reads it even when this returns an
    // error.
    std::expected<void, std::string> on_head(const http_request::ResponseHead& head) override {
        status = head.status;
        if (status < 200 || status > 299) return std::unexpected(std::string("status"));
        return body.expect(head.content_length);
    }
    std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
    std::uint16_t status = 0;
    common::BoundedBody body{MAX_DOWNLOAD, "too large"};
};

app_files::DownloadSettings download_settings(const framework::AppHandle& app) {
    if (auto* s = app.try_state<app_files::DownloadSettings>()) return *s;
    return {};
}

std::expected<Json, std::string> mcp_bridge_status(App app) {
    auto dir = bridge_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    {
        // An install in progress owns the staging folder.
        std::unique_lock running(install_lock(), std::try_to_lock);
        // The query does not wait for a running install: it skips the sweep and reports what is on
        // disk at that moment.
        if (running.owns_lock()) sweep_staging(*dir);
    }
    return status_for(*dir, app_files::installed_version(*app)).to_json();
}

std::expected<Json, std::string> mcp_bridge_install(App app) {
    auto dir = bridge_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("Could not create the bridge directory: " + ec.message());
    const std::string version = app_files::installed_version(*app);
    const auto settings = download_settings(*app);
    HttpFetcher fetcher({settings.hosts.cdn, settings.hosts.storage}, settings.extra_root_certificates);
    // A second install waits here and then runs in full, even when the first has just placed the
    // same version.
    std::lock_guard one_at_a_time(install_lock());
    Outcome outcome = std::unexpected(std::string(DOWNLOAD_FAILED));
    try {
        // Only the outcome is passed on; the trail is dropped. An exception, such as a failed
        // allocation for the body, becomes the download error, and what it left in staging goes
        // with the next sweep.
        outcome = install_with(fetcher, *dir, version, expected_digest(), settings.hosts.cdn).first;
    } catch (const std::exception&) {
        return std::unexpected(std::string(DOWNLOAD_FAILED));
    }
    if (!outcome) return std::unexpected(outcome.error());
    return status_for(*dir, version).to_json();
}

}  // namespace

Json BridgeStatus::to_json() const {
    Json out = Json::object();
    out["state"] = state;
    out["path"] = path;
    out["installedVersion"] = installed_version ? Json(*installed_version) : Json(nullptr);
    out["appVersion"] = app_version;
    return out;
}

HttpFetcher::HttpFetcher(std::vector<std::string> release_hosts, std::vector<std::string> extra_roots)
    : hosts_(std::move(release_hosts)), extra_roots_(std::move(extra_roots)) {}

// The address is checked against the release hosts before any connection is made, and the request
// then uses the href and host that the check returned, not the text passed in.
std::expected<std::string, FetchError> HttpFetcher::fetch(const std::string& url) {
    using namespace http_request;
    app_files::ReleaseHosts hosts;
    std::vector<std::string> extra;
    if (hosts_) {
        // Only the given hosts count: the defaults are replaced, not joined.
        hosts.cdn = hosts_->empty() ? std::string() : (*hosts_)[0];
        // With one host given, storage and bundles both fall back to it; with two, the second is
        // the storage host.
        hosts.storage = hosts_->size() > 1 ? (*hosts_)[1] : hosts.cdn;
        hosts.bundles = hosts.cdn;
    }
    auto gate = app_files::release_host_allowed(url, extra, hosts);
    if (!gate) return std::unexpected(FetchError::Failed);

    ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(120);
    // Roots that cannot be applied end the fetch, instead of letting it go on with the system's
    // roots alone.
    if (!extra_roots_.empty()) {
        TlsConfig tls;
        tls.ca_certs.assign(extra_roots_.begin(), extra_roots_.end());
        auto applied = apply_tls_config(std::move(settings), tls, gate->host);
        if (!applied) return std::unexpected(FetchError::Failed);
        settings = std::move(applied->first);
    }
    auto client = Client::build(std::move(settings));
    if (!client) return std::unexpected(FetchError::Failed);
    Collect sink;
    auto sent = client->send(OutgoingRequest{"GET", gate->href, {}, std::nullopt}, sink, std::chrono::seconds(120));
    // Looked at before the send result: a 404 makes on_head return an error, so a general failure
    // check placed first would hide it. When no head arrived the status is still 0, and the next
    // line gives Failed.
    if (sink.status == 404) return std::unexpected(FetchError::NotFound);
    if (!sent || sink.status < 200 || sink.status > 299) return std::unexpected(FetchError::Failed);
    return sink.body.take();
}

// Without a built-in digest this gives none, and install_with then stops with CANNOT_VERIFY before
// it touches the disk or the network.
std::optional<std::string_view> expected_digest() {
    if (BUILT_DIGEST.empty()) return std::nullopt;
    return BUILT_DIGEST;
}

std::optional<std::string_view> asset_name() {
#if defined(__linux__) && defined(__x86_64__)
    return "quorvy-mcp-bridge-x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__)
    return "quorvy-mcp-bridge-aarch64-unknown-linux-gnu";
#else
    return std::nullopt;
#endif
}

// The version is used as given: "1.4.0" on x86-64 Linux gives the path
// /1.4.0/quorvy-mcp-bridge-x86_64-unknown-linux-gnu. Without an asset name there is no address,
// which install_with reports as UNSUPPORTED_PLATFORM.
std::optional<std::string> download_address(std::string_view release_host, std::string_view version) {
    auto asset = asset_name();
    if (!asset) return std::nullopt;
    return "https://" + std::string(release_host) + "/" + std::string(version) + "/" + std::string(*asset);
}

// Only names the folder. mcp_bridge_install creates it, so a status query may be handed a folder
// that does not exist yet.
std::expected<fs::path, std::string> bridge_dir(const framework::AppHandle& app) {
    const fs::path local = app.paths().app_local_data;
    if (local.empty()) return std::unexpected(std::string("App data path unavailable: no local data folder"));
    return local / "mcp-bridge";
}

// A missing, unreadable or malformed record gives none in each case, which status_name treats as
// not installed.
std::optional<InstalledJson> read_installed(const fs::path& dir) {
    // At most 16 MiB: one small record this program wrote.
    fs_guard::RegularFileStream in(dir / RECORD, std::uint64_t{16} << 20);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return InstalledJson::parse(text);
}

BridgeStatus status_for(const fs::path& dir, std::string_view app_version) {
    const auto record = read_installed(dir);
    BridgeStatus status;
    status.state = std::string(status_name(dir, record, app_version));
    status.path = common::utf8_lossy((dir / PROGRAM).native());
    if (record) status.installed_version = record->version;
    status.app_version = std::string(app_version);
    return status;
}

// Best effort throughout: errors land in ec and are dropped, so a folder that does not exist is
// simply nothing to sweep. Hold install_lock() when calling this, since it deletes the staging
// folder an install works in.
void sweep_staging(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir / STAGING, ec);
    // The record's write cut short.
    (void)common::sweep_leftovers(dir, {std::string(RECORD).substr(0, std::string(RECORD).rfind('.')) + ".json.tmp"});
    // A program set aside by an install that stopped before its copy took the
    // name: the newest comes back when the name is free, the rest go.
    const std::string aside = std::string(PROGRAM) + ".old-";
    // Names are collected first and acted on later, because it is unspecified which entries a
    // directory iterator still shows once files are renamed or removed under it.
    std::vector<fs::path> backups;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(aside)) backups.push_back(it->path());
    std::ranges::sort(backups, [&](const fs::path& a, const fs::path& b) {
        const auto ms = [&](const fs::path& p) {
            // The suffix is compared as a number, so ".old-1000" is newer than ".old-999", which
            // text order would reverse. A suffix that is no number, or too large for 64 bits,
            // leaves n at 0 and sorts last.
            const std::string text = p.filename().string().substr(aside.size());
            std::uint64_t n = 0;
            std::from_chars(text.data(), text.data() + text.size(), n);
            return n;
        };
        return ms(a) > ms(b);
    });
    const fs::path program = dir / PROGRAM;
    for (const fs::path& backup : backups) {
        // With backups 2000 and 1000 and no program, 2000 takes the name and 1000 is then deleted.
        // The name is checked again for each backup, so if one rename fails the next backup is
        // tried. A dangling link counts as a taken name, as symlink_status does not follow it.
        if (!fs::exists(fs::symlink_status(program, ec))) fs::rename(backup, program, ec);
        else fs::remove(backup, ec);
    }
}

std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 counts as 0, so the result is never negative.
    return ms < 0 ? 0 : ms;
}

std::mutex& install_lock() {
    static std::mutex lock;
    return lock;
}

// The trail names a step before it is tried, so after a failure its last entry is the last step
// begun.
std::pair<Outcome, Trail> install_with(Fetcher& fetcher, const fs::path& dir, std::string_view version,
                                       std::optional<std::string_view> expected, std::string_view release_host) {
    Trail trail;
    // Passing false for clean skips the sweep where this run has not yet put a file in the folder.
    // The trail is moved out, so the result has to be returned at once.
    auto fail = [&](std::string_view code, bool clean = true) {
        if (clean) sweep_staging(dir);
        return std::pair<Outcome, Trail>{std::unexpected(std::string(code)), std::move(trail)};
    };
    if (!expected) return fail(CANNOT_VERIFY, false);
    const auto url = download_address(release_host, version);
    if (!url) return fail(UNSUPPORTED_PLATFORM, false);

    // Starts from an empty staging folder, and lets a program that was set aside earlier take its
    // name back before had_program is read.
    sweep_staging(dir);
    const fs::path staging = dir / STAGING;
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(DOWNLOAD_FAILED, false);

    trail.emplace_back("fetch");
    auto bytes = fetcher.fetch(*url);
    if (!bytes) return fail(bytes.error() == FetchError::NotFound ? NOT_PUBLISHED : DOWNLOAD_FAILED);

    const fs::path part = staging / PART;
    if (!write_part(part, *bytes)) return fail(DOWNLOAD_FAILED);

    trail.emplace_back("hash-compare");
    // Hashed from the same bytes that were handed to write_part. The digest is also what the
    // record keeps as sha256.
    const std::string digest = transport::hex_of_sha256(*bytes);
    if (!digests_match(digest, *expected)) return fail(CHECKSUM_MISMATCH);

    trail.emplace_back("set-permissions");
    if (::chmod(part.c_str(), 0755) != 0) return fail(DOWNLOAD_FAILED);
    // Its mode is on disk too before it replaces the old program.
    if (!common::flush_to_disk(part)) return fail(DOWNLOAD_FAILED);

    // One rename puts the new program over the old one: no moment without a program.
    const fs::path program = dir / PROGRAM;
    // Asked before the rename, since afterwards the name would be taken in any case. It serves
    // only to choose the error code.
    const bool had_program = fs::exists(fs::symlink_status(program, ec));
    trail.emplace_back("rename");
    // The exchange clears the flag, so one call of the hook fails one install. Its
    // permission_denied differs from operation_not_permitted and therefore comes out as
    // DOWNLOAD_FAILED.
    if (fail_final_rename.exchange(false)) ec = std::make_error_code(std::errc::permission_denied);
    else fs::rename(part, program, ec);
    if (ec) return fail(had_program && ec == std::errc::operation_not_permitted ? IN_USE : DOWNLOAD_FAILED);
    (void)common::flush_to_disk(dir);
    common::step(kStepPlaced);

    // Recorded after the program is in place: a stop in between leaves the old record, so the
    // status offers the update again, or says "not_installed" on a first install, and does not
    // claim a version that was never placed.
    const InstalledJson record{std::string(version), digest, resources::iso8601_from_ms(now_ms())};
    (void)settings::write_atomic(dir / RECORD, record.to_text());
    sweep_staging(dir);
    return {program, std::move(trail)};
}

void test_hooks::fail_next_final_rename() { fail_final_rename.store(true); }

void register_commands(command::CommandTable& table) {
    table.bind_fn("mcp_bridge_status", &mcp_bridge_status, {"app"});
    table.bind_fn("mcp_bridge_install", &mcp_bridge_install, {"app"});
}

}  // namespace quorvy::mcp::bridge_install
