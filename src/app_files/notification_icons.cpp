/*
 * Stores a base64 PNG in the cache folder and returns the path of the written file. Decoding and
 * the cache check come before any disk access, so input refused there leaves nothing behind.
 */
#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "common/base64.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::app_files {

namespace {
// At most 64 of the key's ASCII letters, digits, '-' and '_'; "avatar" when none.
std::string icon_name(const std::string& key) {
    // Other bytes are dropped, not replaced: "user/42@x" gives "user42x". With separators and dots
    // gone, the result is a single path component.
    std::string name;
    for (char c : key) {
        if (name.size() == 64) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            name += c;
    }
    // A key without one usable character, such as "@/", would otherwise give the bare name ".png".
    return name.empty() ? "avatar" : name;
}
}  // namespace

Result<std::string> save_notification_icon(App app, const std::string& key, const std::string& base64_png) {
    auto bytes = common::base64::decode(base64_png, common::base64::Alphabet::standard, common::base64::Padding::required);
    if (!bytes) return std::unexpected("decode failed: " + bytes.error());
    const Path& cache = app->paths().app_cache;
    if (cache.empty()) return std::unexpected("cache path unavailable: no cache folder is known");
    Path dir = cache / "notif-icons";
    if (auto made = io::create_folders(dir); !made) return std::unexpected("mkdir failed: " + made.error());
    // The name depends on the key alone, so saving again under the same key overwrites the earlier
    // icon.
    Path file = dir / (icon_name(key) + ".png");
    // A view on the decoded bytes, not a copy; `bytes` must outlive the write.
    std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = io::write_straight(file, data); !written) return std::unexpected("write failed: " + written.error());
    return fs_guard::path_text(file);
}

}  // namespace quorvy::app_files
