// Confinement of agent paths on a fixed tree with links inside, outside and
// to refused names: every answer lies inside the root and is not refused, and
// no path holding NUL is answered.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_code/files/confine.hpp"

namespace fs = std::filesystem;
namespace confine = quorvy::agent_code::confine;

namespace {
// Removed when the fuzzer exits.
struct Tree {
    fs::path top, root;
    ~Tree() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

Tree make_tree() {
    char tmpl[] = "/tmp/quorvy-fuzz-resolve-XXXXXX";
    const fs::path top = ::mkdtemp(tmpl);
    const fs::path root = top / "root";
    fs::create_directories(root / "src/deep");
    fs::create_directories(top / "outside");
    fs::create_directories(top / "rootx");
    for (const char* f : {"src/main.rs", "src/deep/a b.txt", ".env", "README.md", "src/\\odd"})
        std::ofstream(root / f) << "x";
    std::ofstream(top / "outside/secret.txt") << "x";
    fs::create_symlink("../outside", root / "out");
    fs::create_symlink("../rootx", root / "near");
    fs::create_symlink(".env", root / "notes.txt");
    fs::create_symlink("src", root / "code");
    fs::create_symlink("..", root / "src/up");
    fs::create_symlink("/", root / "slash");
    fs::create_symlink("missing", root / "dangling");
    return {top, fs::canonical(root)};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree = make_tree();
    const fs::path& root = tree.root;
    const std::string path(reinterpret_cast<const char*>(data), size);
    auto target = confine::resolve(root, path);
    if (target && path.find('\0') != std::string::npos) std::abort();
    if (!target) {
        const std::string& e = target.error();
        if (e != "path_outside_project" && e != "path_denied" && e != "not_found") std::abort();
        return 0;
    }
    if (!confine::inside(*target, root)) std::abort();
    if (confine::denied(target->lexically_relative(root))) std::abort();
    return 0;
}
