// Random drive trees as two-device passes (the bounded form of the planning
// fuzz target's idea, run for real): a synced tree, then random edits, new
// files, renames, case changes, moves and deletions of files and folders on
// both devices at once.
// The devices must converge, and every text written since the last sync must
// still be somewhere. QUORVY_DRIVE_SYNC_SEED replays one seed alone.
#include <gtest/gtest.h>

#include <random>

#include "team_drive/device_fixture.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
using testing::Device;

class RandomTrees : public quorvy::testing::StandInSuite<false> {};

// Both devices' edits draw from one generator and one serial number, which keeps their texts and
// new names apart.
struct Edits {
    std::mt19937& rng;
    int serial = 0;

    // Gives 0 to n - 1. n must not be zero, so callers check a list for being empty before they
    // pick from it.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    // The serial makes each text unique, so a text found later can be traced to one write. The 0
    // to 4 exclamation marks vary the length: two devices' edits of one file may or may not have
    // equal sizes.
    std::string fresh(const std::string& who) { return who + " text " + std::to_string(serial++) + std::string(pick(5), '!'); }

    std::vector<std::string> files_of(const Device& d) {
        std::vector<std::string> out;
        for (const auto& [p, t] : d.files()) out.push_back(p);
        return out;
    }
    std::vector<std::string> folders_of(const Device& d) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(d.root()); it != fs::recursive_directory_iterator(); ++it) {
            const auto rel = fs::relative(it->path(), d.root()).generic_string();
            // The ".quorvy" folder at the root is neither listed nor entered, so the random edits
            // never touch what lies in it.
            if (rel == ".quorvy") it.disable_recursion_pending();
            else if (it->is_directory()) out.push_back(rel);
        }
        return out;
    }
    // One random change on the device; the new texts it wrote go to `made`.
    void one(Device& d, const std::string& who, std::vector<std::string>& made) {
        // Listed anew for each edit, because the one before may have moved or removed entries.
        auto files = files_of(d);
        auto folders = folders_of(d);
        // Nine kinds, of which 1 and 2 both rewrite a file, so edits come up twice as often as the
        // others. Without any file left, the change is always a new file.
        const int kind = pick(9);
        if (files.empty() || kind == 0) {
            // The condition covers both tests: top level when there are no folders, and otherwise
            // half of the time.
            const std::string dir = folders.empty() || pick(2) ? "" : folders[pick(static_cast<int>(folders.size()))] + "/";
            made.push_back(fresh(who));
            // fresh has already raised the serial, so "ana text 4" goes into ana-new5.txt, a name
            // no other call produces.
            d.write(dir + who + "-new" + std::to_string(serial) + ".txt", made.back());
            return;
        }
        const std::string f = files[pick(static_cast<int>(files.size()))];
        const fs::path p = d.at(f);
        switch (kind) {
            case 1:
            case 2:
                made.push_back(fresh(who));
                testing::write_text(p, made.back());
                break;
            case 3:
                fs::rename(p, p.parent_path() / (who + "-renamed" + std::to_string(serial++)));
                break;
            case 4: {
                std::string name = p.filename().string();
                // Swaps the case of each letter, so file3.txt becomes FILE3.TXT: a rename that
                // changes nothing but case.
                for (auto& c : name) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
                fs::rename(p, p.parent_path() / name);
                break;
            }
            case 5:
                if (!folders.empty()) {
                    const fs::path to = d.at(folders[pick(static_cast<int>(folders.size()))]) / p.filename();
                    // On POSIX a rename replaces an existing file without a word. The text would
                    // then be lost by the edit and not by the sync under test.
                    if (!fs::exists(to)) fs::rename(p, to);
                }
                break;
            case 6:
                fs::remove(p);
                break;
            case 7:
                if (!folders.empty()) fs::remove_all(d.at(folders[pick(static_cast<int>(folders.size()))]));
                break;
            default:
                if (!folders.empty()) {
                    const std::string dir = folders[pick(static_cast<int>(folders.size()))];
                    // The folder gets a new name beside its old place, so it can't be moved into
                    // itself.
                    const fs::path to = d.at(dir).parent_path() / (who + "-dir" + std::to_string(serial++));
                    fs::rename(d.at(dir), to);
                }
        }
    }
};

std::vector<std::uint32_t> seeds() {
    // A value that isn't a number makes stoul throw, so a mistyped seed doesn't quietly run
    // something else.
    if (const char* one = std::getenv("QUORVY_DRIVE_SYNC_SEED")) return {static_cast<std::uint32_t>(std::stoul(one))};
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = 1; s <= 24; ++s) out.push_back(s);
    return out;
}

TEST_F(RandomTrees, TwoDevicesConvergeWithNothingLost) {
    for (const auto seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The devices of the previous seed used the same team, so storage starts empty, and tokens
        // and members are declared again.
        storage().reset();
        storage().token("tok-alice", "alice");
        storage().token("tok-bob", "bob");
        storage().team("team-1", {"alice", "bob"});
        Device a(storage(), "tok-alice", "Ana", "/tmp");
        Device b(storage(), "tok-bob", "Bob", "/dev/shm");
        std::mt19937 rng(seed);
        Edits edits{rng};
        std::vector<std::string> made;
        // Two to nine files, about a third of them at the top and the rest spread over d0, d1 and
        // d2.
        const int count = 2 + edits.pick(8);
        for (int i = 0; i < count; ++i) {
            const std::string dir = edits.pick(3) == 0 ? "" : "d" + std::to_string(edits.pick(3)) + "/";
            made.push_back(edits.fresh("base"));
            a.write(dir + "file" + std::to_string(i) + ".txt", made.back());
        }
        // Syncs both devices in turn until a round in which neither did anything nor failed at
        // anything. A failed ASSERT in here leaves only the lambda; the test itself runs on to its
        // next check.
        auto converge = [&] {
            for (int round = 0; round < 8; ++round) {
                auto ra = a.sync();
                auto rb = b.sync();
                ASSERT_TRUE(ra) << ra.error().code();
                ASSERT_TRUE(rb) << rb.error().code();
                if (ra->report.done.empty() && rb->report.done.empty() && ra->report.failed.empty() &&
                    rb->report.failed.empty())
                    return;
            }
            ADD_FAILURE() << "no quiet round";
        };
        converge();
        ASSERT_EQ(a.files(), b.files());
        // The base texts have served their purpose. From here only texts written after the sync
        // are followed.
        made.clear();
        const int n = 1 + edits.pick(5);
        // Both devices edit before either one syncs, so their changes really meet.
        for (int i = 0; i < n; ++i) {
            edits.one(a, "ana", made);
            edits.one(b, "bob", made);
        }
        // Texts written since the sync that are still on a disk must survive.
        std::set<std::string> present;
        // A text may already be overwritten or deleted by a later random edit. Such a text isn't
        // the sync's loss, so only what is on a disk now is demanded back.
        for (const auto* d : {&a, &b})
            for (const auto& [p, t] : d->files()) present.insert(t);
        converge();
        EXPECT_EQ(a.files(), b.files());
        std::multiset<std::string> found;
        for (const auto* d : {&a, &b}) {
            for (const auto& [p, t] : d->files()) found.insert(t);
            // A file the sync put into a device's lost folder still counts as kept.
            for (const auto& [p, t] : testing::inventory(d->lost())) found.insert(t);
        }
        for (const auto& t : made)
            if (present.contains(t)) EXPECT_TRUE(found.contains(t)) << "lost: " << t;
        // Stops at the first failing seed, whose number the trace prints for a replay.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace quorvy::team_drive
