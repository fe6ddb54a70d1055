#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "app_files/download_stream.hpp"
#include "app_files/file_io.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::app_files {

namespace {

// Folders a download made; removed again (when still empty) unless kept.
struct MadeFolders {
    std::vector<Path> folders;  // innermost last
    bool keep = false;
    ~MadeFolders() {
        if (keep) return;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    }
};

bool something_at(const Path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<DownloadResult> download_extension_bundle(App app, const DownloadExtensionBundleRequest& request) {
    const DownloadSettings settings = download_settings(*app);
    auto gate = release_host_allowed(request.url, {settings.hosts.bundles}, settings.hosts);
    if (!gate) return std::unexpected(gate.error());

    MadeFolders made;
    download::Job job;
    job.url = gate->href;
    job.extra_hosts = {settings.hosts.bundles};
    job.settings = settings;
    job.size_limit = settings.bundle_size_limit;
    job.destination = [&]() -> Result<Path> {
        auto slug = download::final_name(request.slug);
        if (!slug) return std::unexpected("Invalid extension slug");
        auto version = download::final_name(request.version);
        if (!version) return std::unexpected("Invalid extension version");
        auto bundles = extension_bundles_dir(*app);
        if (!bundles) return bundles;
        const Path slug_dir = *bundles / *slug;
        const Path version_dir = slug_dir / *version;
        for (const Path& p : {*bundles, slug_dir, version_dir})
            if (!something_at(p)) made.folders.push_back(p);
        if (auto created = io::create_folders(version_dir); !created)
            return std::unexpected("Failed to create extension bundle directory: " + created.error());
        Path bundle = version_dir / "main.js";
        if (something_at(bundle) && ::unlink(bundle.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("Failed to remove existing bundle: " + io::errno_text());
        return bundle;
    };
    job.progress = [app, slug = request.slug, version = request.version](std::uint64_t done,
                                                                        std::optional<std::uint64_t> total) {
        Json payload = {{"slug", slug}, {"version", version}, {"bytesWritten", done}, {"totalBytes", nullptr}};
        if (total) payload["totalBytes"] = *total;
        app->emit(std::string(kBundleProgressEvent), payload, framework::EventKind::stream);
    };

    auto fetched = download::fetch(std::move(job));
    if (!fetched) return std::unexpected(fetched.error());
    if (request.sha256.empty()) return std::unexpected("sha256 checksum is required for extension bundle verification");
    if (!download::checksum_matches(fetched->sha256_hex, request.sha256))
        return std::unexpected("Extension bundle checksum mismatch");
    const Path bundle = fetched->file.destination();
    if (auto flushed = fetched->file.flush(); !flushed)
        return std::unexpected("Failed to flush file: " + flushed.error());
    if (auto published = fetched->file.publish(); !published)
        return std::unexpected("Failed to create file: " + published.error());
    made.keep = true;
    return DownloadResult{fs_guard::path_text(bundle), fetched->bytes};
}

Result<void> delete_extension_bundle(App app, const std::string& slug) {
    // Its data goes first, and a failure here ends the call: nothing is
    // reported removed while it stays on disk. A slug that names no data
    // folder ("a/b") has none.
    auto data = extension_data_dir(*app, slug);
    if (!data && data.error() != kInvalidExtensionSlug) return std::unexpected(data.error());
    if (data)
        if (auto gone = fs_guard::remove_whole(*data); !gone)
            return std::unexpected("Failed to remove extension data: " + gone.error().text);
    auto base = app_global_dir(*app);
    if (!base) return std::unexpected(base.error());
    const Path bundles = *base / "extensions";
    auto name = download::final_name(slug);
    if (!name) return std::unexpected("Invalid extension slug");
    const Path target = bundles / *name;
    if (!something_at(target)) return {};

    std::error_code ec;
    Path canonical_target = std::filesystem::canonical(target, ec);
    if (ec) return std::unexpected("Invalid extension bundle path: " + ec.message());
    std::filesystem::create_directories(bundles, ec);
    Path canonical_bundles;
    if (!ec) canonical_bundles = std::filesystem::canonical(bundles, ec);
    if (ec) return std::unexpected("Extensions directory unavailable: " + ec.message());
    // The folder itself is not one extension's: a link to it must not empty it.
    if (!is_within(canonical_target, canonical_bundles) || canonical_target == canonical_bundles)
        return std::unexpected("Path is outside the allowed extensions directory");
    if (auto gone = fs_guard::remove_whole(canonical_target); !gone)
        return std::unexpected("Failed to remove extension bundle: " + gone.error().text);
    return {};
}

}  // namespace quorvy::app_files
