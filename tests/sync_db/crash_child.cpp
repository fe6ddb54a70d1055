// Runs an enable or a disable through the commands and stops dead at a given
// point of the rewrite: it writes <root>/reached and waits to be killed.
//   sync_db_crash_child <root> enable|disable <point>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sync/sync.hpp"

using namespace quorvy::sync;

// Renamed into place so the parent never reads a half-written name.
static void report(const std::filesystem::path& root, const char* what) {
    std::ofstream(root / "reached.tmp") << what;
    std::filesystem::rename(root / "reached.tmp", root / "reached");
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::filesystem::path root = argv[1];
    const std::string op = argv[2], point = argv[3];
    const auto names = std::initializer_list<std::pair<const char*, crypto::RewritePoint>>{
        {"after-sidecar", crypto::RewritePoint::AfterSidecar},
        {"after-export", crypto::RewritePoint::AfterExport},
        {"after-verify", crypto::RewritePoint::AfterVerify},
        {"after-swap", crypto::RewritePoint::AfterSwap}};
    crypto::set_rewrite_hook([&](crypto::RewritePoint at, const std::filesystem::path&) {
        for (const auto& [name, p] : names)
            if (p == at && point == name) {
                report(root, name);
                for (;;) ::pause();
            }
    });
    auto started = start_at(root, {});
    SyncDb db(std::move(started.held));
    if (op == "enable") {
        auto r = sync_encryption_enable(db, "crash-test-passphrase");
        std::fprintf(stderr, "%s\n", r ? "done" : r.error().c_str());
    } else {
        auto r = sync_encryption_disable(db, "crash-test-passphrase");
        std::fprintf(stderr, "%s\n", r ? "done" : r.error().c_str());
    }
    report(root, "end");
    return 0;
}
