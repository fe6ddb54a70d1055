// The file scope: the glob matcher over path components, pattern variables,
// the run-time scope and the path checks a file command's argument passes.
// Input: a flag byte, then "pattern\npath".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/permissions/fs_scope.hpp"
#include "framework/permissions/permissions.hpp"
#include "fs_guard/path_text.hpp"

namespace perm = quorvy::framework::permissions;
namespace fs_scope = quorvy::fs_scope;
namespace fs_guard = quorvy::fs_guard;
namespace fs = std::filesystem;

namespace {

const fs::path& base_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quorvy-fuzz-scope-" + std::to_string(::getpid()));
        fs::create_directories(d / "data" / "sub");
        fs::create_directories(d / "data" / ".hidden");
        std::error_code ec;
        fs::create_symlink(d / "missing", d / "data" / "dangling", ec);
        fs::create_symlink(d / "data" / "sub", d / "data" / "link", ec);
        return d;
    }();
    // Registered once the folder exists, so it runs before the path is destroyed.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(base_dir(), ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto cut = text.find('\n');
    std::string_view pattern = text.substr(0, cut);
    std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

    perm::GlobOptions options{(flags & 1) != 0, (flags & 2) != 0};
    (void)perm::glob_match(pattern, path, options, (flags >> 2) % 4);
    (void)perm::has_parent_component(path);

    perm::BaseDirs dirs;
    dirs.folders = {{"$APPDATA", base_dir() / "data"}, {"$HOME", base_dir()}};
    if (auto e = perm::expand_pattern(pattern, dirs)) (void)perm::glob_match(e->text, path, options, e->literal_components);

    fs::path p{std::string(path)};
    (void)fs_guard::component_strings(p, (flags & 16) != 0);
    if (auto name = fs_guard::file_name_of(p)) {
        (void)fs_guard::extension_of(*name);
        (void)fs_guard::stem_of(*name);
    }

    fs_scope::RuntimeScope runtime;
    (void)runtime.allow_directory(fs::path{std::string(pattern)}, (flags & 32) != 0);
    (void)runtime.allow_file(base_dir() / "data" / "one.txt");
    (void)runtime.is_allowed(p);

    // A file command's path argument against a scope that allows the pattern
    // and denies the hidden folder; the check resolves on the real file system.
    perm::PermissionTable table;
    table.global_scopes["fs"] = perm::FileScope{{std::string(pattern)}, {"$APPDATA/.hidden/**"}};
    perm::FileAccess access(table, dirs, &runtime, options);
    fs::path target = (flags & 64) ? base_dir() / "data" / p : p;
    if (auto real = access.check(target, {})) {
        if (!real->is_absolute()) std::abort();
    }
    return 0;
}
