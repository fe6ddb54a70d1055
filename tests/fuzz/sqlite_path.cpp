// The SQLite path confinement on a fixed tree with links into the own folder:
// an accepted path resolves to an absolute path outside it, and a path holding
// NUL is refused with its own text. Input: the path (a relative one is tried
// both as given and below the tree).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db_sqlite/db_sqlite.hpp"
#include "fs_guard/fs_guard.hpp"

namespace fs = std::filesystem;
namespace db_sqlite = quorvy::db_sqlite;

namespace {
struct Tree {
    fs::path top, own;
    ~Tree() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

const Tree& tree() {
    static const Tree t = [] {
        char tmpl[] = "/tmp/quorvy-fuzz-sqlite-XXXXXX";
        const fs::path top = fs::canonical(::mkdtemp(tmpl));
        fs::create_directories(top / "own/users/u1");
        fs::create_directories(top / "outside");
        std::ofstream(top / "own/users/u1/quorvy.db") << "x";
        std::ofstream(top / "outside/mine.db") << "x";
        fs::create_directory_symlink(top / "own", top / "outside/to_own");
        fs::create_symlink(top / "own/users/u1/quorvy.db", top / "outside/to_db");
        fs::create_symlink(top / "own/users/u1/quorvy.db", top / "outside/mine.db-wal");
        return Tree{top, top / "own"};
    }();
    return t;
}

void check(const std::string& path) {
    const Tree& t = tree();
    auto r = db_sqlite::resolve_sqlite_path(path, {t.own});
    if (path.find('\0') != std::string::npos && path != db_sqlite::kMemoryPath) {
        if (r || r.error() != db_sqlite::kPathNul) std::abort();
        return;
    }
    if (!r) return;
    if (!r->is_absolute() || quorvy::fs_guard::path_within(*r, t.own)) std::abort();
    if (r->native().find('\0') != std::string::npos) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    if (text.empty() || text.front() != '/') check((tree().top / text).native());
    return 0;
}
