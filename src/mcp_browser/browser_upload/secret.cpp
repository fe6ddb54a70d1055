/*
 * Judges from a path's names alone whether a file may be handed out, and formats sizes and paths
 * for display. secret_reason folds each part to lower case, tests it against the folder names, and
 * then tests the last remaining name against file names, environment files and extensions in that
 * order; the first match gives the reason.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.hpp"
#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace quorvy::mcp::browser_upload {
namespace {

// Names in these three lists must be lower case, because they are compared with folded text.
constexpr std::array kFolders = {".ssh",   ".aws",      ".gnupg",          ".azure",      "gcloud",
                                 ".kube",  ".docker",   ".password-store", "credentials", "keychains"};
constexpr std::array kFiles = {"id_rsa",      "id_dsa",          "id_ecdsa",         "id_ed25519", ".netrc",
                               ".npmrc",      ".pypirc",         "cookies",          "login data", "known_hosts",
                               "credentials", "authorized_keys", "credentials.json", ".git-credentials"};
constexpr std::array kExtensions = {"pem", "key", "pfx", "p12", "ppk", "asc", "gpg", "kdbx", "ovpn", "keychain",
                                    "keychain-db"};

// Lower-cases ASCII letters only; every other byte is compared as it is.
std::string folded(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// Comparing a string_view with a const char* compares the characters, not the pointers.
template <std::size_t N>
bool one_of(const std::array<const char*, N>& names, std::string_view name) {
    return std::ranges::any_of(names, [&](const char* n) { return name == n; });
}

bool ordinary(std::string_view part) { return !part.empty() && part != "/" && part != "." && part != ".."; }

}  // namespace

// Folder names count wherever they stand, even if a later ".." leaves them: ".ssh/../a.txt" is
// refused. Matching is by whole part, so "my.ssh" is no match.
std::optional<std::string_view> secret_reason(const std::filesystem::path& path) {
    std::optional<std::string> file_name;
    for (const auto& part : path) {
        const std::string text = folded(common::utf8_lossy(part.native()));
        // After "..", the name before it is no longer the file, so "a/id_rsa/.." has no file name
        // to test.
        if (text == "..") file_name.reset();
        if (!ordinary(text)) continue;
        if (one_of(kFolders, text)) return kCredentialFolder;
        file_name = text;
    }
    if (!file_name) return std::nullopt;
    const std::string_view name = *file_name;
    // The prefixes also catch variants such as "id_rsa.pub" and "id_ed25519_work".
    if (one_of(kFiles, name) || name.starts_with("id_rsa") || name.starts_with("id_ed25519")) return kCredentialFile;
    if (name == ".env" || name.starts_with(".env.")) return kEnvironmentFile;
    const auto dot = name.rfind('.');
    // Only the last extension counts: "backup.tar.gpg" gives "gpg". A dot at position 0 starts a
    // hidden name, so ".key" has no extension.
    if (dot != std::string_view::npos && dot != 0 && one_of(kExtensions, name.substr(dot + 1))) return kKeyStore;
    return std::nullopt;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    constexpr std::array kUnits = {"KB", "MB", "GB"};
    double value = double(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at GB, so larger sizes just grow in that unit. The unit is chosen before rounding:
    // 1048575 bytes is 1023.999 KB and prints as "1024.0 KB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string display_path(const std::filesystem::path& path) {
    std::string text = common::utf8_lossy(path.native());
    // The longer prefix is tested first, since the shorter one matches it too and would leave
    // "UNC\server\share" instead of "\\server\share".
    if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
    if (text.starts_with(R"(\\?\)")) return text.substr(4);
    return text;
}

}  // namespace quorvy::mcp::browser_upload
