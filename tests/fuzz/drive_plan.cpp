// Team drive planning over random drive states. A consistent state (a synced
// base, then edits, moves, case changes and deletions on both sides) must
// give a plan that replays cleanly on a real temporary tree, places each item
// once and names nothing in the work folder but aside moves; any state, with
// parent cycles and unknown parents, must plan and split without a crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "team_drive/plan/reconcile.hpp"
#include "team_drive/plan/selective.hpp"
#include "team_drive/plan_gen.hpp"

namespace td = quorvy::team_drive;
namespace fs = std::filesystem;

namespace {

// A trivially destructible name, so the clean-up at exit can still read it.
char scratch_name[] = "/tmp/quorvy-fuzz-drive-plan-XXXXXX";

const fs::path& scratch() {
    static const fs::path dir = [] {
        if (!::mkdtemp(scratch_name)) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::path(scratch_name), ec);
        });
        return fs::path(scratch_name);
    }();
    return dir;
}

// Arbitrary records: parents chosen by the bytes, cycles and all.
void any_state(const std::uint8_t* data, std::size_t size) {
    std::vector<td::model::BaseEntry> base;
    std::vector<td::model::LocalEntry> local;
    td::remote_tree::RemoteTree remote;
    static const char* names[] = {"a", "A", "con", "x~", "a:b", "", ".", "b.txt"};
    for (std::size_t i = 0; i + 2 < size && i < 96; i += 3) {
        const std::string id = "n" + std::to_string(data[i] % 12);
        std::optional<std::string> parent;
        if (data[i + 1] % 4) parent = "n" + std::to_string(data[i + 1] % 14);
        const std::string name = names[data[i + 2] % 8];
        const auto kind = data[i + 2] & 8 ? td::model::Kind::Folder : td::model::Kind::File;
        if (data[i + 2] & 16) base.push_back({id, parent, name, kind, "v1", 1, 0, std::nullopt, data[i] % 3});
        if (data[i + 2] & 32) remote.nodes.insert_or_assign(id, td::model::RemoteNode{id, parent, name, kind, "v2", 1, (data[i] & 1) != 0});
        if (data[i + 2] & 64) local.push_back({std::string(names[data[i + 1] % 8]) + "/" + name, kind, 1, 0, std::nullopt, data[i] % 3});
        if (data[i + 2] & 128) remote.gone.insert(id);
    }
    std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (std::uint8_t rules = 0; rules < 3; ++rules)
        (void)td::reconcile::reconcile(base, local, remote, {"Ana", "2024-05-01", (rules & 1) != 0, rules == 2, rules});
    (void)td::selective::split(base, local, remote, {"n1", "n3"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        any_state(data + 1, size - 1);
        return 0;
    }
    auto c = td::testing::PlanGen(data + 1, size - 1).make();
    const fs::path here = scratch() / "case";
    std::error_code ec;
    fs::remove_all(here, ec);
    const auto faults = td::testing::check_plan(c, here);
    fs::remove_all(here, ec);
    if (!faults.empty()) {
        for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
        std::abort();
    }
    return 0;
}
