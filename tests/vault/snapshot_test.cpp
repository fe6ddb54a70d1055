// The snapshot files: what they hold, the .bak copy, their permissions.
#include <sys/stat.h>

#include "support.hpp"

namespace quorvy::vault::test {
namespace {

using SnapshotTest = VaultDbTest;
using sync::testing::read_file;
namespace fs = std::filesystem;

TEST_F(SnapshotTest, RefreshWritesTheScopeAndKeepsThePreviousCopy) {
    const auto folder = dir.path() / "users" / "_local";
    const auto file = folder / "vault.snapshot.json";
    EXPECT_EQ(snapshot_path_for_conn(conn).value(), file);

    // Item rows without a meta row: no snapshot.
    const Dek key = dek_of(3);
    // "b" goes in before "a", so the order checked later can only come from sorting by id and not
    // from insertion.
    ASSERT_TRUE(upsert_item_row(conn, item("b", "password", J(R"({"password":"p"})"), &key), nullptr));
    refresh_snapshot_for_conn(conn, "vault:local");
    EXPECT_FALSE(fs::exists(file));

    // Once the meta row exists, the same refresh call writes the file.
    auto meta = ensure_vault_meta_row(conn, "vault:local").value();
    auto stone = item("a", "custom", Json(), nullptr);
    stone.deleted = true;
    ASSERT_TRUE(upsert_item_row(conn, stone, nullptr));
    // This row belongs to another workspace and must not turn up in the snapshot of vault:local.
    ASSERT_TRUE(upsert_item_row(conn, item("c", "note", Json(), nullptr, "vault-1", "vault:other"), nullptr));
    refresh_snapshot_for_conn(conn, "vault:local");
    const std::string first = read_file(file);
    // There was no earlier file to keep, so the first write leaves no .bak.
    EXPECT_FALSE(fs::exists(folder / "vault.snapshot.json.bak"));

    auto back = snapshot_from_json(J(first)).value();
    EXPECT_EQ(back.meta, meta);
    ASSERT_EQ(back.items.size(), 2u);  // tombstones included, other scopes not, by id
    EXPECT_EQ(back.items[0].id, "a");
    EXPECT_EQ(back.items[1], get_item_row(conn, "vault:local", "b").value().value());
    // Reading the file and writing it again must give the same bytes, so nothing is lost or
    // reordered on the way.
    EXPECT_EQ(snapshot_bytes(back).value(), first);
    EXPECT_EQ(first.find('\n'), std::string::npos);
    EXPECT_TRUE(first.starts_with(R"({"meta":{"workspace_id":"vault:local",)"));

    // The changed revision makes the second snapshot differ from the first, so the checks below
    // can tell the new file from the kept copy.
    exec("UPDATE vault_meta SET rev = 9");
    refresh_snapshot_for_conn(conn, "vault:local");
    EXPECT_EQ(read_file(folder / "vault.snapshot.json.bak"), first);
    EXPECT_NE(read_file(file), first);
    struct stat folder_stat{};
    ASSERT_EQ(::stat(folder.c_str(), &folder_stat), 0);
    // Masking with 0777 drops the file type bits, leaving only the permissions: the owner alone
    // may enter the folder and read either file. The copy needs the same mode because it holds the
    // same kind of content.
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
    for (const auto& name : {"vault.snapshot.json", "vault.snapshot.json.bak"}) {
        struct stat st{};
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(SnapshotJson, ReadingNeedsBothMembersAndWellFormedRows) {
    EXPECT_EQ(snapshot_from_json(J(R"({"items":[]})")).error(), common::missing_field("meta"));
    VaultSnapshot s;
    s.meta.workspace_id = "vault:local";
    // Starting from a complete snapshot and erasing one member makes that member the only possible
    // cause of the error.
    Json j = to_json(s);
    j.erase("items");
    EXPECT_EQ(snapshot_from_json(j).error(), common::missing_field("items"));
    j = to_json(s);
    // An item row with only an id fails the whole snapshot instead of being skipped or filled with
    // defaults.
    j["items"] = J(R"([{"id":"x"}])");
    EXPECT_FALSE(snapshot_from_json(j).has_value());
    j = to_json(s);
    // Unknown members are accepted, so a file with additional fields can still be read.
    j["later"] = 1;
    EXPECT_TRUE(snapshot_from_json(j).has_value());
}

TEST(SnapshotJson, AtomicWriteRefusesAPathWithoutAFolder) {
    // A bare file name has an empty parent path, and that is reported as an error instead of
    // falling back to the current directory.
    EXPECT_EQ(write_atomic("vault.snapshot.json", "x").error(), "snapshot path has no parent dir");
}

}  // namespace
}  // namespace quorvy::vault::test
