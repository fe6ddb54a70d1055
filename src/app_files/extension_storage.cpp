/*
 * Keeps one text blob per extension in storage.json inside the folder extension_data_dir gives for
 * its slug. Reading and writing both go through that function, so an invalid slug is refused
 * before the disk is touched.
 */
#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "common/atomic_write.hpp"

namespace quorvy::app_files {

namespace {
constexpr std::size_t kStorageLimit = 1024 * 1024;
}

// A missing file gives Json null, while an empty file gives an empty text, so a caller can tell
// the two apart. The text is wrapped as it stands, with no parse step.
Result<Json> extension_storage_read(App app, const std::string& slug) {
    auto dir = extension_data_dir(*app, slug);
    if (!dir) return std::unexpected(dir.error());
    auto text = io::read_text(*dir / "storage.json");
    if (!text) return std::unexpected("Failed to read extension storage: " + text.error());
    return *text ? Json(**text) : Json(nullptr);
}

Result<void> extension_storage_write(App app, const std::string& slug, const std::string& data) {
    // Counted in bytes and checked first, so refused data creates no folder: 1048576 bytes pass,
    // 1048577 do not.
    if (data.size() > kStorageLimit) return std::unexpected("Extension storage exceeds the 1 MiB limit");
    auto dir = extension_data_dir(*app, slug);
    if (!dir) return std::unexpected(dir.error());
    // The folder must exist before write_atomic puts the file in it; the first write for an
    // extension creates it.
    if (auto made = io::create_folders(*dir); !made)
        return std::unexpected("Failed to create extension storage directory: " + made.error());
    // Through a temporary file and a rename: a crash never truncates the storage.
    if (auto written = common::write_atomic(*dir / "storage.json", data); !written)
        return std::unexpected("Failed to write extension storage: " + written.error());
    return {};
}

}  // namespace quorvy::app_files
