// The path guard's checks and NewFile on a fixed tree with links into and out
// of a data folder: nothing accepted leads into it, nothing is left in it, and
// a path holding NUL is always refused. Input: a selector byte, then the path
// (a relative one is taken below the tree's home folder).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs_guard/fs_guard.hpp"

namespace fs = std::filesystem;
namespace guard = quorvy::fs_guard;

namespace {
struct Tree {
    fs::path top, data, home;
    std::vector<fs::path> roots;
    ~Tree() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

const Tree& tree() {
    static const Tree t = [] {
        char tmpl[] = "/tmp/quorvy-fuzz-guard-XXXXXX";
        const fs::path top = fs::canonical(::mkdtemp(tmpl));
        const fs::path data = top / "data", home = top / "home";
        fs::create_directories(data / "users/u1");
        fs::create_directories(home / "dir/sub");
        std::ofstream(data / "users/u1/quorvy.db") << "account";
        std::ofstream(home / "dir/file.txt") << "x";
        fs::create_directory_symlink(data, home / "to_data");
        fs::create_symlink(data / "users/u1/quorvy.db", home / "to_db");
        fs::create_directory_symlink(home / "dir", home / "to_dir");
        fs::create_symlink(home / "missing", home / "dangling");
        fs::create_symlink(home / "loop", home / "loop");
        fs::create_symlink("../data/users", home / "dir/up_users");
        return Tree{top, data, home, {data}};
    }();
    return t;
}

std::size_t entries_below(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Tree& t = tree();
    static const std::size_t data_entries = entries_below(t.data);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path path = !text.empty() && text.front() == '/' ? fs::path(text) : t.home / text;
    const bool has_nul = text.find('\0') != std::string::npos;
    std::string refusal;
    bool ran = true;
    switch (data[0] % 3) {
        case 0: {
            auto r = guard::resolve_existing_outside(path, t.roots);
            if (r && guard::path_within(*r, t.data)) std::abort();
            if (!r) refusal = r.error();
            break;
        }
        case 1: {
            auto r = guard::resolve_new_file_outside(path, t.roots);
            if (r) {
                std::error_code ec;
                const fs::path parent = fs::canonical(r->parent_path(), ec);
                if (!ec && guard::path_within(parent, t.data)) std::abort();
            } else {
                refusal = r.error();
            }
            break;
        }
        default: {
            // Files are only ever created (and dropped) inside the tree.
            if (!guard::path_within(path, t.top)) {
                ran = false;
                break;
            }
            auto file = guard::NewFile::create(path, t.roots);
            if (file) {
                if (guard::path_within(file->path(), t.data)) std::abort();
                file->discard();
            } else {
                refusal = file.error();
            }
            break;
        }
    }
    if (ran && has_nul && refusal != guard::kPathHasNul) std::abort();
    if (entries_below(t.data) != data_entries) std::abort();
    return 0;
}
