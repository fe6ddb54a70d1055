/*
 * Keeps track of the open previews and finds the synced file that a preview can read. A registered
 * entry gets a random token, and that token is the only handle for looking it up or closing it
 * later. The registry is one process-wide list behind a mutex, and each function that touches it
 * takes the lock itself, so none of them may be called with the lock held. Entries leave by
 * eviction, by being forgotten or by clearing the cache, and only the first two delete a
 * downloaded copy.
 */
#include "team_drive/preview/preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "team_drive/preview/drive_root.hpp"
#include "team_drive/preview/thumbnail.hpp"

namespace quorvy::team_drive::preview {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, Entry>> open;  // oldest first
};

// Built on first use; the language makes that initialisation thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

// The simple form (no hyphens) of a random version-4 UUID.
std::expected<std::string, std::string> simple_uuid() {
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(std::move(id.error()));
    std::erase(*id, '-');
    return *id;
}

}  // namespace

const char* mime_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name without a dot, or one that ends in a dot, has no extension to look up.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return nullptr;
    static constexpr std::pair<std::string_view, const char*> kTable[] = {
        {"pdf", "application/pdf"}, {"mp4", "video/mp4"},  {"m4v", "video/mp4"},  {"webm", "video/webm"},
        {"png", "image/png"},       {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"},       {"webp", "image/webp"},
    };
    const std::string ext = common::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, mime] : kTable)
        if (e == ext) return mime;
    return nullptr;
}

const char* ext_of(std::string_view mime) {
    static constexpr std::pair<std::string_view, const char*> kTable[] = {
        {"application/pdf", "pdf"}, {"video/webm", "webm"}, {"image/png", "png"}, {"image/jpeg", "jpg"},
        {"image/gif", "gif"},       {"image/bmp", "bmp"},   {"image/webp", "webp"},
    };
    for (const auto& [m, ext] : kTable)
        if (m == mime) return ext;
    return "mp4";
}

// 32 is the length of a UUID's 36 characters without its 4 hyphens. This checks the form only;
// lookup and forget compare exactly, letter case included.
bool token_is_safe(std::string_view token) {
    return token.size() == 32 && std::ranges::all_of(token, [](char c) { return common::hex_value(c) >= 0; });
}

std::expected<std::string, std::string> register_entry(Entry entry) {
    auto token = simple_uuid();
    if (!token) return token;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.open.emplace_back(*token, std::move(entry));
    // The new entry sits at the back, so the one evicted from the front is never the one just
    // added.
    while (r.open.size() > kMaxOpen) {
        Entry oldest = std::move(r.open.front().second);
        r.open.erase(r.open.begin());
        drop_entry(std::move(oldest));
    }
    return token;
}

// Returns a copy, so a caller's shared opened file stays open even if the entry is evicted or
// forgotten meanwhile.
std::optional<Entry> lookup(std::string_view token) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [t, e] : r.open)
        if (t == token) return e;
    return std::nullopt;
}

bool forget(std::string_view token) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = std::ranges::find_if(r.open, [&](const auto& p) { return p.first == token; });
    if (it == r.open.end()) return false;
    Entry e = std::move(it->second);
    r.open.erase(it);
    drop_entry(std::move(e));
    return true;
}

// Deletion is best effort: the error is discarded, and a copy that is already gone does no harm.
void drop_entry(Entry entry) {
    if (!entry.downloaded) return;
    std::error_code ec;
    fs::remove(entry.path, ec);
}

bool clear_cache(const fs::path& folder) {
    {
        // The lock ends with this block, before the slower folder deletion. Clearing first means
        // that no token still leads to a file while it is being deleted.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.open.clear();
    }
    return thumbnail::clear_cache(folder);
}

// An error means the root was refused. A null pointer means either that the team has no usable
// root or that the path does not open as a regular file beneath it.
std::expected<std::shared_ptr<const thumbnail::OpenedFile>, std::string> synced_copy(framework::AppHandle& app,
                                                                                     std::string_view team_id,
                                                                                     std::string_view rel_path) {
    auto root = open_enabled_root(app, team_id);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!*root) return nullptr;
    return thumbnail::open_synced((*root)->fd(), rel_path);
}

bool too_large(const thumbnail::OpenedFile& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return true;
    // The limit itself still passes: 2147483648 bytes are accepted, one more is not.
    return static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes;
}

}  // namespace quorvy::team_drive::preview
