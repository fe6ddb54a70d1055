// The swaps of the single-file writes: the temporary file each one writes
// before it takes the file's name, and the failure when that name is taken by
// a folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/step_hook.hpp"
#include "ssh_known_hosts/store.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/db.hpp"
#include "sync/db/startup.hpp"
#include "vault/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;

struct Case {
    std::string name;
    std::string target;  // relative to the folder
    std::function<std::string(const fs::path& folder)> write;  // the error text, empty on success
    std::string temp;     // the temporary file's name, "" for a name unique to the call
    std::string swap_failure;
};

template <class R>
std::string text_of(const R& r) {
    if (r) return {};
    if constexpr (std::is_same_v<typename R::error_type, std::string>) return r.error();
    else return "failed";
}

TEST(Swaps, TemporaryNamesAndTheSwapFailure) {
    const std::string pid = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {"device.json", "device.json",
         [](const fs::path& f) { return text_of(sync::write_device_json(f, std::string("u1"))); }, "device.json.tmp",
         "device.json swap failed: Is a directory"},
        {"sidecar", "quorvy.db.keyparams",
         [](const fs::path& f) { return text_of(sync::crypto::write_sidecar(f / "quorvy.db", {})); },
         "quorvy.db.keyparams.tmp", "sidecar swap failed: Is a directory"},
        {"snapshot", "vault.snapshot.json",
         [](const fs::path& f) { return text_of(vault::write_atomic(f / "vault.snapshot.json", "{}")); },
         "vault.snapshot.json.tmp", "snapshot swap failed: Is a directory"},
        {"snapshot backup", "vault.snapshot.json.bak",
         [](const fs::path& f) { return text_of(vault::write_atomic(f / "vault.snapshot.json.bak", "{}")); },
         "vault.snapshot.json.json.tmp", "snapshot swap failed: Is a directory"},
        {"known hosts", "known_hosts.json",
         [](const fs::path& f) { return text_of(ssh_known_hosts::store::write_to(f / "known_hosts.json", {})); },
         ".known_hosts.json." + pid + ".", "known_hosts_rename: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/quorvy-swap-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path folder = tmpl;
        std::vector<std::string> seen;
        common::set_step_hook([&](std::string_view) {
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename() != c.target) seen.push_back(e.path().filename().string());
        });
        EXPECT_EQ(c.write(folder), "");
        ASSERT_EQ(seen.size(), 1u);
        if (c.temp.empty()) EXPECT_TRUE(seen[0].starts_with(c.target + ".tmp-")) << seen[0];
        else if (c.temp.ends_with(".")) EXPECT_TRUE(seen[0].starts_with(c.temp) && seen[0].ends_with(".tmp")) << seen[0];
        else EXPECT_EQ(seen[0], c.temp);
        common::set_step_hook({});

        // A folder holding the name: the swap fails with its own text and leaves no temporary file.
        fs::remove(folder / c.target);
        fs::create_directories(folder / c.target / "inside");
        EXPECT_EQ(c.write(folder), c.swap_failure);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{c.target});
        fs::remove_all(folder);
    }
}

// A start removes the temporary files our writes leave in the application's
// folders, those with key material first, and nothing else.
TEST(Swaps, TheStartSweepsOurTemporaryNamesOnly) {
    char tmpl[] = "/tmp/quorvy-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> ours = {
        "users/u1/quorvy.db.keyparams.tmp", "users/u2/quorvy.db.keyparams.tmp", "users/u1/vault.snapshot.json.tmp",
        "users/u1/vault.snapshot.json.json.tmp", "users/u1/quorvy.db.rewrite-tmp-journal",
        "users/u1/agent/worktrees.json.tmp", "users/u1/agent/code_roots.json.tmp-12-345",
        "users/u1/mcp/settings.json.tmp", "users/u1/team-drive/settings.json.tmp-7-8",
        "users/u1/team-drive/moves/t1.json.tmp-9-10", "users/u1/ssh/.known_hosts.json.11.12.tmp", "device.json.tmp",
        // The atomic writer's in the other folders of ours it writes in.
        "users/u1/extensions/ext1/storage.json.tmp-5-6", "users/u1/extensions/ext1/boards/b1.json.tmp-5-7",
        "users/u1/scripts/db/q.sql.tmp-5-8", "users/u1/scripts/db/scope 1/q.json.tmp-5-9",
        "users/u2/terminal/mcp/quorvy-1-ab.json.tmp-5-10",
        "users/u1/agent-attachments/chat1/0123456789abcdef.json.tmp-5-11", "app-settings/accounts.json.tmp-5-12",
        "mcp/quorvy-1-ab.json.tmp-5-13", "users/u1/vault.snapshot.pre-rekey.json.tmp",
        "users/u1/terminal/.config.json.5.19.tmp", "ftp/replace-1.json.tmp-5-18",
        "users/u1/agent-attachments/chat1/.0123456789abcdef0123456789abcdef.part",
        // Copies no record names: a store cut short before its record, or before it removed the copy replaced.
        "users/u1/agent-attachments/chat1/aaaaaaaaaaaaaaaa-big.bin",
        "users/u1/agent-attachments/chat1/0123456789abcdef-older name.txt"};
    const std::vector<std::string> kept = {"users/u1/quorvy.db", "users/u1/notes.tmp", "users/u1/agent/worktrees.json",
                                           "users/u1/agent/x.json.tmp-" + own + "-1", "users/u1/a.tmp-1-x",
                                           "elsewhere/settings.json.tmp",
                                           // A user's files of like names: a stored attachment keeps its
                                           // own name, and a folder not ours is not swept.
                                           "users/u1/agent-attachments/chat1/0123456789abcdef-notes.json.tmp-5-14",
                                           "users/u1/agent-attachments/chat1/fedcba9876543210-0123456789abcdef0123456789abcdef.part",
                                           // A copy whose record cannot be read stays.
                                           "users/u1/agent-attachments/chat1/bbbbbbbbbbbbbbbb-kept.bin",
                                           "users/u1/agent-attachments/chat1/bbbbbbbbbbbbbbbb.json",
                                           "users/u1/agent-attachments/chat1/.notes.part",
                                           "users/u1/extensions/ext1/boards/deep/b.json.tmp-5-15",
                                           "elsewhere/report.json.tmp-5-16", "users/u1/code/report.json.tmp-5-17"};
    for (const auto& name : ours) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << "x";
    }
    for (const auto& name : kept) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << "x";
    }
    // The records of the stored copies.
    const fs::path chat = root / "users/u1/agent-attachments/chat1";
    std::ofstream(chat / "0123456789abcdef.json") << R"({"id":"0123456789abcdef","name":"notes.json.tmp-5-14"})";
    std::ofstream(chat / "fedcba9876543210.json")
        << R"({"id":"fedcba9876543210","name":"0123456789abcdef0123456789abcdef.part"})";
    // A folder of such a name, and a link to one outside, are no files of ours to remove.
    fs::create_directories(root / "users/u1/agent/folder.json.tmp-1-2/inside");
    std::ofstream(root / "outside-target") << "keep";
    fs::create_symlink(root / "outside-target", root / "users/u1/mcp/link.json.tmp-3-4");

    const auto removed = sync::sweep_leftovers(root);
    // Key material of every account first: the sidecar's salt and wrapped key, the snapshot's key block.
    ASSERT_GE(removed.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(removed[i].filename().string().starts_with("quorvy.db.keyparams") ||
                    removed[i].filename().string().starts_with("vault.snapshot"))
            << removed[i];
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;
    EXPECT_TRUE(fs::exists(root / "users/u1/agent/folder.json.tmp-1-2/inside"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "users/u1/mcp/link.json.tmp-3-4")));
    EXPECT_TRUE(fs::exists(root / "outside-target"));
    fs::remove_all(root);
}

// The configuration folder's: the editors' list's fixed name and the atomic writer's.
TEST(Swaps, TheStartSweepsTheConfigurationFolder) {
    char tmpl[] = "/tmp/quorvy-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path config = tmpl;
    for (const char* name : {"external_editors.json.tmp", "external_editors.json.tmp-5-6", "external_editors.json",
                             "notes.tmp"})
        std::ofstream(config / name) << "x";
    EXPECT_EQ(sync::sweep_config_leftovers(config).size(), 2u);
    EXPECT_FALSE(fs::exists(config / "external_editors.json.tmp"));
    EXPECT_FALSE(fs::exists(config / "external_editors.json.tmp-5-6"));
    EXPECT_TRUE(fs::exists(config / "external_editors.json"));
    EXPECT_TRUE(fs::exists(config / "notes.tmp"));
    fs::remove_all(config);
}

}  // namespace
