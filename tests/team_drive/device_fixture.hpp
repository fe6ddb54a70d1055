/*
 * Simulates one computer of a team, so that a test can run several against the same storage. A
 * test changes files under the root, calls sync() and compares the inventory. What one pass leaves
 * behind, namely the hold in the slot, the confirmed strings and the local index, feeds the next
 * pass. answer() works on that same state, so an answer given between two passes takes effect in
 * the later one.
 */
#pragma once
// A device of the team drive: its own drive folder (on ext4 or tmpfs), its own
// account database and its own client of the stand-in team storage, running
// passes as the worker does (full rescan each time, holds published to a
// slot, answers applied against it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "standins/team_storage/standin.hpp"
#include "sync/db/open.hpp"
#include "team_drive/remote/remote_http.hpp"
#include "team_drive/run/runner.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const fs::path& under, const std::string& stem) {
    // mkdtemp fills in the X's in place and keeps the length, so tmpl itself is then the path of
    // the new folder.
    std::string tmpl = (under / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under " + under.string());
    return tmpl;
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // next pass sees the full content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as empty text; use inventory() to tell a missing file from an
// empty one.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Relative path to content of every regular file below the folder, the work
// folder left out.
inline std::map<std::string, std::string> inventory(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        // The relative path is compared, so only the work folder directly below dir is skipped,
        // not a deeper folder of that name.
        if (rel == ".quorvy") {
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so links to files need the second test to stay out.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) out[rel] = read_text(it->path());
    }
    return out;
}

// Gives every folder below back its write bits, so a test can clean up.
inline void remove_tree(const fs::path& dir) {
    std::error_code ec;
    // The iterator enters a folder when it is advanced, after the loop body has restored that
    // folder's rights. Links are passed over because the change would land on their target.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

class Device {
public:
    // Failures throw, since ASSERT cannot be used in a constructor.
    Device(const quorvy::testing::TeamStorageStandIn& storage, const std::string& token, const std::string& label,
           const fs::path& under, const std::string& team = "team-1")
        : home_(make_temp_dir(under, "quorvy-drive-" + label)) {
        auto conn = sync::open_sync_db(home_ / "quorvy.db");
        if (!conn) throw std::runtime_error(conn.error());
        conn_ = std::move(*conn);
        auto api = team_files::transfer::api::Api::create(storage.session(token), team);
        if (!api) throw std::runtime_error(api.error().message());
        remote_ = std::make_shared<remote_http::HttpRemote>(*api);
        fs::create_directories(home_ / "Drive");
        config_.team_id = team;
        config_.root = home_ / "Drive";
        // This lies beside the drive folder, so files() does not list what is moved here.
        config_.lost_dir = home_ / "Lost access";
        config_.label = label;
        config_.settle = std::chrono::nanoseconds::zero();
        config_.name_rules = 2;
    }
    ~Device() {
        conn_.close();
        remove_tree(home_);
    }
    // A copy's destructor would delete the home folder under the other device.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const fs::path& root() const { return config_.root; }
    const fs::path& lost() const { return config_.lost_dir; }
    fs::path at(const std::string& rel) const { return root() / rel; }
    void write(const std::string& rel, const std::string& text) const { write_text(at(rel), text); }
    std::string read(const std::string& rel) const { return read_text(at(rel)); }
    std::map<std::string, std::string> files() const { return inventory(root()); }

    // One pass over the whole folder, finished as the worker finishes one.
    pass::PassOutcome sync() {
        auto out = pass::run_pass(conn_, *remote_, config_, index_, {""}, false, confirmed_, pass::today());
        std::optional<guard::Hold> hold;
        if (out) {
            // The confirmed strings are used up by a pass that succeeds; after a failed one they
            // stay for the next try.
            confirmed_.clear();
            hold = out->hold;
        } else if (out.error().kind == pass::PassError::Kind::RootMissing) {
            hold = guard::Hold::root_missing(*state::load_base(conn_, config_.team_id));
        } else {
            // Other errors say nothing new about the hold, so the standing one is written back.
            // held() has released its lock before the slot is locked below.
            hold = held();
        }
        **slot_->lock() = hold;
        return out;
    }
    // A pass that must succeed without failed actions.
    pass::PassResult sync_clean() {
        auto out = sync();
        EXPECT_TRUE(out) << label() << ": " << (out ? "" : out.error().code() + ": " + out.error().message());
        if (!out) return {};
        // A pass can succeed as a whole while single actions fail, so each of those is reported
        // too.
        for (const auto& [a, code] : out->report.failed)
            ADD_FAILURE() << label() << ": " << actions::reported_path(a) << " failed with " << code;
        return *out;
    }
    bool answer(const guard::Answer& a) {
        return runner::apply_answer(a, slot_, confirmed_, conn_, config_, index_);
    }
    std::optional<guard::Hold> held() const { return **slot_->lock(); }

    const std::string& label() const { return config_.label; }
    pass::DriveConfig& config() { return config_; }
    sync::Connection& conn() { return conn_; }
    remote_http::HttpRemote& remote() { return *remote_; }
    std::shared_ptr<remote_http::HttpRemote> remote_ptr() { return remote_; }
    scan::LocalIndex& index() { return index_; }

private:
    fs::path home_;
    sync::Connection conn_;
    std::shared_ptr<remote_http::HttpRemote> remote_;
    pass::DriveConfig config_;
    scan::LocalIndex index_;
    std::set<std::string> confirmed_;
    runner::HeldSlot slot_ = std::make_shared<common::Guarded<std::optional<guard::Hold>>>();
};

}  // namespace quorvy::team_drive::testing
