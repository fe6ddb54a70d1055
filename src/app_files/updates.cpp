/*
 * Downloads application updates and starts their installers, as two separate commands.
 * download_update passes the address through the release host gate, fetches the file, checks its
 * checksum, gives it its name in the updates folder and then checks its version.
 * open_update_installer receives only a path, so it checks location and version itself before
 * launching. The JSON readers at the end turn command arguments into the request types.
 */
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "app_files/artifact_version.hpp"
#include "app_files/download_stream.hpp"
#include "app_files/file_io.hpp"
#include "common/local_path.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/path_text.hpp"
#include "update_launch/update_launch.hpp"

namespace quorvy::app_files {

namespace av = artifact_version;

// Joins the parts in semantic version form: 1.2.3 with pre "beta" and build "7" gives
// "1.2.3-beta+7". Empty parts leave out their sign as well.
std::string installed_version(const framework::AppHandle& app) {
    const auto& v = app.context().package.version;
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

// Returns a copy of the registered settings, or the defaults when none are registered.
DownloadSettings download_settings(const framework::AppHandle& app) {
    if (auto* s = app.try_state<DownloadSettings>()) return *s;
    return {};
}

// The key here is bytes_written, while the progress event says bytesWritten; readers of the two
// must not mix them up.
void to_json(Json& j, const DownloadResult& r) {
    j = Json::object();
    j["path"] = r.path;
    j["bytes_written"] = r.bytes_written;
}

// Compares whole components, so "/a/bc" is not within "/a/b", though a text prefix test would say
// so. A folder counts as within itself. Links and ".." are not resolved here, so both paths must
// be canonical already.
bool is_within(const Path& path, const Path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

Result<DownloadResult> download_update(App app, const DownloadUpdateRequest& request) {
    const DownloadSettings settings = download_settings(*app);
    // With no extra hosts given, only the storage and cdn hosts can pass.
    auto gate = release_host_allowed(request.url, {}, settings.hosts);
    if (!gate) return std::unexpected(gate.error());

    download::Job job;
    // The address as the gate normalised it, so the host fetched is the host that was checked.
    job.url = gate->href;
    job.settings = settings;
    job.size_limit = settings.update_size_limit;
    // Captures by reference, so it must not run after this function has returned; the progress
    // callback below copies what it needs.
    job.destination = [&]() -> Result<Path> {
        auto dir = updates_dir(*app);
        if (!dir) return dir;
        if (auto made = io::create_folders(*dir); !made)
            return std::unexpected("Failed to create updates directory: " + made.error());
        auto name = download::final_name(request.filename);
        if (!name) return std::unexpected("Invalid filename");
        Path destination = *dir / *name;
        struct stat st {};
        // lstat does not follow links, so a link left under this name is found even when its
        // target is missing, and unlink removes the link alone. ENOENT means the file vanished in
        // between, which is just as good.
        if (::lstat(destination.c_str(), &st) == 0 && ::unlink(destination.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("Failed to remove existing file: " + io::errno_text());
        return destination;
    };
    job.progress = [app, filename = request.filename](std::uint64_t done, std::optional<std::uint64_t> total) {
        Json payload = {{"filename", filename}, {"bytesWritten", done}, {"totalBytes", nullptr}};
        // totalBytes stays null while the size is unknown, so listeners must handle both forms.
        if (total) payload["totalBytes"] = *total;
        app->emit(std::string(kUpdateProgressEvent), payload, framework::EventKind::stream);
    };

    auto fetched = download::fetch(std::move(job));
    if (!fetched) return std::unexpected(fetched.error());
    // From here every refusal drops the unnamed file with `fetched`.
    if (!request.sha256 || request.sha256->empty())
        return std::unexpected("sha256 checksum is required for update integrity verification");
    // The checksum must match before publish, so a file with other content never appears under its
    // final name.
    if (!download::checksum_matches(fetched->sha256_hex, *request.sha256))
        return std::unexpected("Download checksum mismatch");
    const Path destination = fetched->file.destination();
    // Flushed before it is published, so write errors surface while the file still has no name.
    if (auto flushed = fetched->file.flush(); !flushed)
        return std::unexpected("Failed to flush file: " + flushed.error());
    if (auto published = fetched->file.publish(); !published)
        return std::unexpected("Failed to create file: " + published.error());

    // The version is read from the published path, so this check can only follow publish. That is
    // why a refusal has to unlink the file itself.
    auto refusal = av::check_artifact_version(av::read_artifact_version(destination), installed_version(*app),
                                              request.expected_version);
    if (refusal) {
        ::unlink(destination.c_str());
        return std::unexpected(*refusal);
    }
    return DownloadResult{fs_guard::path_text(destination), fetched->bytes};
}

Result<void> open_update_installer(App app, const common::LocalPath& path, const std::optional<std::string>& expected_version) {
    auto dir = updates_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    // A relative path would depend on the process's working directory.
    if (!Path(path).is_absolute()) return std::unexpected("Installer path must be absolute");
    std::error_code ec;
    // canonical resolves links and ".." and fails when the path does not exist. Both sides go
    // through it, so a link inside the updates folder that points elsewhere fails the is_within
    // test.
    Path installer = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("Invalid installer path: " + ec.message());
    Path updates = std::filesystem::canonical(*dir, ec);
    if (ec) return std::unexpected("Updates directory unavailable: " + ec.message());
    if (!is_within(installer, updates)) return std::unexpected("Installer must be inside the app updates directory");
    // Turns away folders and other special entries; an error while looking also gives false.
    if (!std::filesystem::is_regular_file(installer, ec)) return std::unexpected("Installer file not found");
    if (auto refusal = av::check_artifact_version(av::read_artifact_version(installer), installed_version(*app),
                                                  expected_version))
        return std::unexpected(*refusal);
    // The resolved path is launched, the same one the checks above looked at.
    return update_launch::launch_installer(installer);
}

}  // namespace quorvy::app_files

namespace quorvy::common {

Result<app_files::DownloadUpdateRequest> FromJson<app_files::DownloadUpdateRequest>::read(const Json& v) {
    // Arguments that are not an object are reported as a type error before any field is looked up.
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    app_files::DownloadUpdateRequest r;
    if (auto ok = read_fields(v,
                              field_into("url", r.url),
                              field_into("filename", r.filename),
                              field_into("sha256", r.sha256),
                              field_into("expectedVersion", r.expected_version)); !ok)
        return std::unexpected(ok.error());
    return r;
}

// Follows the same steps as the reader above, with slug and version in place of the file name and
// expected version.
Result<app_files::DownloadExtensionBundleRequest> FromJson<app_files::DownloadExtensionBundleRequest>::read(
    const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    app_files::DownloadExtensionBundleRequest r;
    if (auto ok = read_fields(v,
                              field_into("url", r.url),
                              field_into("slug", r.slug),
                              field_into("version", r.version),
                              field_into("sha256", r.sha256)); !ok)
        return std::unexpected(ok.error());
    return r;
}

}  // namespace quorvy::common
