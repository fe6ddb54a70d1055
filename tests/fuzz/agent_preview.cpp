// The preview's answer to a request target on a fixed tree with links out,
// secret-looking names and skipped folders: whatever the target, a 200 serves
// one of the root's own plain files and nothing else.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "agent_code/files/preview.hpp"

namespace fs = std::filesystem;
namespace preview = quorvy::agent_code::preview;

namespace {
// Lives as a static in tree(), so its destructor removes the files at normal process exit.
struct Tree {
    fs::path top;
    preview::Tables tables;
    std::set<std::string> served;  // bodies a 200 may carry
    ~Tree() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

// Builds the files on the first call only; the initializer of made runs once, and every later
// input reuses the same tree.
Tree& tree() {
    static Tree t;
    static const bool made = [] {
        char tmpl[] = "/tmp/quorvy-fuzz-preview-XXXXXX";
        t.top = ::mkdtemp(tmpl);
        const fs::path root = t.top / "root";
        fs::create_directories(root / "sub/deep");
        fs::create_directories(root / "node_modules/pkg");
        fs::create_directories(t.top / "outside");
        const auto put = [](const fs::path& p, const std::string& body) { std::ofstream(p) << body; };
        for (const char* f : {"index.html", "sub/index.html", "sub/a b.txt", "sub/deep/x.js", "PAGE.HTML"}) {
            // Each body names its own path, such as "inside:sub/deep/x.js", and goes into served
            // at the same time.
            put(root / f, std::string("inside:") + f);
            t.served.insert(std::string("inside:") + f);
        }
        // The bodies from here on are not added to served, so a 200 that carries one of them
        // aborts.
        put(root / ".env", "SECRET_ENV");
        put(root / "node_modules/pkg/i.js", "SKIPPED");
        put(t.top / "outside/o.txt", "OUTSIDE");
        put(t.top / "outside/index.html", "OUTSIDE");
        // Link targets resolve from the folder holding the link: out leads to top/outside, while
        // sub/up leads back to root and forms a loop.
        fs::create_symlink("../outside", root / "out");
        fs::create_symlink("../outside/o.txt", root / "o.txt");
        fs::create_symlink(".env", root / "notes.txt");
        fs::create_symlink("..", root / "sub/up");
        (*t.tables.roots.lock())->emplace("tok", root);
        return true;
    }();
    (void)made;
    return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tree& t = tree();
    const std::string target(reinterpret_cast<const char*>(data), size);
    // Only the target varies between inputs; the port, method and host text stay fixed.
    const auto answer = preview::handle(t.tables, 8080, "GET", target, "127.0.0.1:8080");
    // Two answers pass: a 200 with a known body, or a 404 saying exactly "not found". Any other
    // status or refusal text aborts.
    if (answer.status == 200) {
        if (!t.served.contains(answer.body)) std::abort();
    } else if (answer.status != 404 || answer.body != "not found") {
        std::abort();
    }
    return 0;
}
