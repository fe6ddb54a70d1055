/*
 * Keeps a process-wide set of canonical file paths and answers whether a given path is in it.
 * Registration and lookup both resolve the path through canonical_upload_path, so two spellings of
 * one file, or a symlink and its target, compare equal.
 */
#include "common/local_path.hpp"
#include "http_request/upload_allowlist.hpp"

#include "http_request/http_response.hpp"

namespace quorvy::http_request {

namespace fs = std::filesystem;

common::Guarded<UploadAllowlist>& upload_allowlist() {
    static common::Guarded<UploadAllowlist> list;
    return list;
}

std::expected<fs::path, std::string> canonical_upload_path(const std::string& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected("Invalid upload path " + path + ": " + ec.message());
    return canonical;
}

std::optional<fs::path> allowed_upload_path(const UploadAllowlist& set, const std::string& path) {
    auto canonical = canonical_upload_path(path);
    // A path that can't be resolved gives the same nullopt as one that is not listed.
    if (!canonical || set.empty() || !set.contains(*canonical)) return std::nullopt;
    return *canonical;
}

std::expected<std::string, std::string> register_upload_path(common::LocalPath path) {
    auto lock = upload_allowlist().lock();
    if (!lock) return std::unexpected(std::string(kUploadAllowlistUnavailable));
    auto canonical = canonical_upload_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    std::error_code ec;
    // With an error_code the call does not throw, and a failed status query also answers false.
    if (!fs::is_regular_file(*canonical, ec)) return std::unexpected("Not a file: " + canonical->string());
    (*lock)->insert(*canonical);
    return lossy_utf8(canonical->string());
}

}  // namespace quorvy::http_request
