// Random drive states (the fuzz target's generator, from fixed seeds): every
// plan replays cleanly on a real tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "team_drive/plan_fixture.hpp"
#include "team_drive/plan_gen.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;

// The case and its plan, for a failure message.
std::string dump(const testing::PlanGen::Case& c) {
    // Entries read as id<parent>name, with a slash after folders: a folder "Docs" with id "n1" at
    // the top prints as "n1<>Docs/".
    std::string out = "base:";
    for (const auto& b : c.base) out += " " + b.node_id + "<" + b.parent_id.value_or("") + ">" + b.name + (b.kind == model::Kind::Folder ? "/" : "");
    out += "\nlocal:";
    for (const auto& l : c.local) out += " " + l.path + (l.kind == model::Kind::Folder ? "/" : "") + (l.file_id ? "#" + std::to_string(*l.file_id) : "");
    out += "\nremote:";
    for (const auto& [id, r] : c.remote.nodes) out += " " + id + "<" + r.parent_id.value_or("") + ">" + r.name + (r.kind == model::Kind::Folder ? "/" : "") + "@" + r.version_id.value_or("");
    out += "\ngone:";
    for (const auto& g : c.remote.gone) out += " " + g;
    out += "\nitems:";
    // The decision is worked out again from the case. A missing verdict prints as -1, and a target
    // as its parent's item index, a slash and the name.
    for (const auto& it : reconcile::decide(c.base, c.local, c.remote, c.ctx).items)
        out += " [" + it.node_id.value_or("-") + " v" + std::to_string(it.verdict ? static_cast<int>(*it.verdict) : -1) +
               (it.target_at ? " @" + (it.target_at->parent ? std::to_string(*it.target_at->parent) + "/" : "") + it.target_at->name : "") + "]";
    out += "\nplan:\n";
    for (const auto& line : testing::describe(reconcile::reconcile(c.base, c.local, c.remote, c.ctx))) out += "  " + line + "\n";
    return out;
}

// QUORVY_DRIVE_PLAN_CASE: the hex bytes of one generator input (a fuzz input
// without its first byte) to replay alone.
std::vector<std::vector<std::uint8_t>> inputs(std::mt19937& rng) {
    std::vector<std::vector<std::uint8_t>> out;
    if (const char* hex = std::getenv("QUORVY_DRIVE_PLAN_CASE")) {
        std::vector<std::uint8_t> bytes;
        // Takes two digits at a time, so "0aff" becomes 10 and 255; a single digit left at the end
        // is dropped. Text that does not start with a hex digit makes std::stoi throw.
        for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        out.push_back(std::move(bytes));
        return out;
    }
    // The inputs come one after another from a single generator, so an input depends on those
    // drawn before it. Replaying one alone therefore needs its bytes, not its run number.
    for (int run = 0; run < 1000; ++run) {
        std::vector<std::uint8_t> bytes(48);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        out.push_back(std::move(bytes));
    }
    return out;
}

TEST(RandomPlans, ReplayCleanly) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/quorvy-drive-random-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::mt19937 rng(51);
    const auto all = inputs(rng);
    for (std::size_t run = 0; run < all.size(); ++run) {
        const auto& bytes = all[run];
        auto c = testing::PlanGen(bytes.data(), bytes.size()).make();
        const fs::path here = dir / std::to_string(run);
        auto faults = testing::check_plan(c, here);
        std::string hex;
        // High half first, then low: byte 0xA7 becomes "a7", the form QUORVY_DRIVE_PLAN_CASE is
        // read in.
        for (auto b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        // The streamed message is evaluated only when the comparison fails, so passing runs do not
        // pay for dump.
        EXPECT_EQ(faults, std::vector<std::string>{}) << "run " << run << " bytes " << hex << "\n" << dump(c);
        std::error_code ec;
        fs::remove_all(here, ec);
        // Stops at the first failing case, after its folder has been removed, so one fault does
        // not print up to a thousand dumps.
        if (HasFailure()) break;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorvy::team_drive
