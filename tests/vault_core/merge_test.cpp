// Merge rules and passkey records.

#include <gtest/gtest.h>

#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;

TEST(MergeData, NewerSideAndPasskeyCollisions) {
  const Json local = parse(R"({"title":"L","only_local":1,"passkeys":[{"credentialId":"C1","updatedAtMs":100,"lastUsedAtMs":500,"lastUsedAt":"late"}]})");
  const Json remote = parse(R"({"title":"R","passkeys":[{"credentialId":"C1","updatedAtMs":200,"lastUsedAtMs":300,"lastUsedAt":"early","x":1}]})");
  // The last two arguments are the local and the remote time; on a tie local wins.
  const Json tie = merge::merge_data(local, remote, 5, 5).value();
  EXPECT_EQ(tie["title"], "L");
  // Remote is newer, so its title wins, while a member that only local has is kept. The passkey is
  // decided by its own updatedAtMs, 200 over 100, but the lastUsed pair follows the later use, 500
  // over 300, and so comes from the losing record.
  const Json merged = merge::merge_data(local, remote, 1, 2).value();
  EXPECT_EQ(compact(merged),
            R"({"title":"R","only_local":1,"passkeys":[{"credentialId":"C1","updatedAtMs":200,"lastUsedAtMs":500,"lastUsedAt":"late","x":1}]})");
}

TEST(MergeData, CreatedAtTimesAndStrictness) {
  const Json a = parse(R"({"credentialId":"C","createdAt":"2024-01-01T00:00:00Z","w":"a"})");
  const Json b = parse(R"({"credentialId":"C","createdAt":"2024-01-02T00:00:00Z","w":"b"})");
  // Without updatedAtMs the creation time decides, so the record of 2 January wins.
  EXPECT_EQ(merge::resolve_collision(a, b)["w"], "b");
  EXPECT_EQ(merge::passkey_updated_at_ms(a), 1704067200000);
  const Json fractional = parse(R"({"createdAt":"2024-01-01T00:00:00.5Z"})");
  // Fractional seconds are not accepted. An unreadable time becomes the smallest integer and thus
  // loses to every readable one.
  EXPECT_EQ(merge::passkey_updated_at_ms(fractional), INT64_MIN);
  // Negative integers are valid times; a fraction such as 1.5 is not and counts as unreadable.
  EXPECT_EQ(merge::passkey_updated_at_ms(parse(R"({"updatedAtMs":-5})")), -5);
  EXPECT_EQ(merge::passkey_updated_at_ms(parse(R"({"updatedAtMs":1.5})")), INT64_MIN);
  // Neither side has a time, so both get the same smallest value and the first argument stays.
  EXPECT_EQ(merge::resolve_collision(parse(R"({"w":"first"})"), parse(R"({"w":"second"})"))["w"], "first");
}

TEST(MergeData, TombstonesAndLists) {
  // Local still lists C1, which remote has deleted; the tombstone wins. Entries without a
  // credentialId cannot be matched by id and follow the others, and they come out as 1, 2 although
  // listed as 2, 1.
  const Json local = parse(R"({"passkeys":[{"credentialId":"C2"},{"credentialId":"C1"},{"n":2},{"n":1}]})");
  const Json remote = parse(R"({"passkeysDeleted":[{"credentialId":"C1","deletedAt":"2024-01-01T00:00:00Z"}]})");
  const Json m = merge::merge_data(local, remote, 0, 0).value();
  EXPECT_EQ(compact(m["passkeys"]), R"([{"credentialId":"C2"},{"n":1},{"n":2}])");
  EXPECT_EQ(compact(m["passkeysDeleted"]), R"([{"credentialId":"C1","deletedAt":"2024-01-01T00:00:00Z"}])");

  // Merges two items that hold one tombstone each for the same credential and returns the list
  // that is left. Both item times are 0, so only the tombstones themselves decide.
  const auto survivor = [](std::string_view l, std::string_view r) {
    return compact(merge::merge_data(parse(std::string(R"({"passkeysDeleted":[)") + std::string(l) + "]}"),
                                     parse(std::string(R"({"passkeysDeleted":[)") + std::string(r) + "]}"), 0, 0)
                       .value()["passkeysDeleted"]);
  };
  // A real deletion beats a "moved" marker, even though the marker has the earlier date.
  EXPECT_EQ(survivor(R"({"credentialId":"C1","moved":true,"deletedAt":"2024-03-01T00:00:00Z"})",
                     R"({"credentialId":"C1","deletedAt":"2024-04-01T00:00:00Z"})"),
            R"([{"credentialId":"C1","deletedAt":"2024-04-01T00:00:00Z"}])");
  // Between two real deletions the earlier date is kept, on whichever side it stands.
  EXPECT_EQ(survivor(R"({"credentialId":"C1","deletedAt":"2024-04-01T00:00:00Z"})",
                     R"({"credentialId":"C1","deletedAt":"2024-03-01T00:00:00Z"})"),
            R"([{"credentialId":"C1","deletedAt":"2024-03-01T00:00:00Z"}])");
  // With equal dates the local tombstone stays.
  EXPECT_EQ(survivor(R"({"credentialId":"C1","deletedAt":"2024-03-01T00:00:00Z","s":"l"})",
                     R"({"credentialId":"C1","deletedAt":"2024-03-01T00:00:00Z","s":"r"})"),
            R"([{"credentialId":"C1","deletedAt":"2024-03-01T00:00:00Z","s":"l"}])");

  // A null list is treated as absent and dropped from the result, whereas an empty list is kept.
  EXPECT_FALSE(merge::merge_data(parse(R"({"passkeys":null})"), parse(R"({})"), 0, 0).value().contains("passkeys"));
  EXPECT_EQ(compact(merge::merge_data(parse(R"({"passkeys":[]})"), parse(R"({})"), 0, 0).value()), R"({"passkeys":[]})");

  // Wrong shapes are refused, not repaired. The last case has the same credentialId twice within
  // one side, which also ends the merge with an error.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"([1])", "vault merge: item data is not an object"},
      {R"({"passkeys":{}})", "vault merge: passkeys is not an array"},
      {R"({"passkeysDeleted":"x"})", "vault merge: passkeysDeleted is not an array"},
      {R"({"passkeys":[{"credentialId":"C1"},{"credentialId":"C1"}]})", "internal_error"},
  };
  for (auto [data, error] : errors) EXPECT_EQ(merge::merge_data(parse(data), parse("{}"), 0, 0).error(), error) << data;
}

TEST(MergeEnvelope, RevCreatedUpdated) {
  const Json m = merge::merge_envelope(parse(R"({"rev":4,"a":1,"pad":" ","index":3,"createdAt":"2024-02-01T00:00:00Z"})"),
                                       parse(R"({"rev":7,"b":2,"index":1,"createdAt":"2024-01-01T00:00:00Z"})"), 0, 1,
                                       "2024-09-09T00:00:00Z");
  // The revision is one above the higher of the two, max(4, 7) + 1 = 8, so the result is ahead of
  // both inputs. "pad" and "index" are dropped, createdAt is the earlier date, and updatedAt is
  // the time passed in.
  EXPECT_EQ(compact(m), R"({"b":2,"a":1,"rev":8,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-09-09T00:00:00Z"})");
  // With no revision on either side the count starts at 1, and no createdAt is made up.
  EXPECT_EQ(compact(merge::merge_envelope(parse("{}"), parse("{}"), 0, 0, "t")), R"({"rev":1,"updatedAt":"t"})");
  // A createdAt that is not a string counts as missing.
  EXPECT_EQ(merge::envelope_created(parse(R"({"createdAt":5})")), std::nullopt);
}

TEST(KdfDecision, Table) {
  using D = merge::KdfDecision;
  // An empty kc leaves keyCheck out altogether, which is how the table below builds a block
  // without one.
  const auto block = [](int epoch, std::string_view updated, std::string_view kc) {
    Json b = Json::object();
    b["epoch"] = epoch;
    b["updatedAt"] = std::string(updated);
    if (!kc.empty()) b["keyCheck"] = std::string(kc);
    return b;
  };
  // The epoch is compared first: local's 3 beats 2 although remote has the later updatedAt. With
  // equal epochs the later updatedAt decides, and a full tie keeps local.
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(2, "z", "K"), "K"), D::KeepLocal);
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(3, "a", "K"), "K"), D::KeepLocal);
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(3, "b", "K"), "K"), D::AdoptRemote);
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(4, "a", "K"), "K"), D::AdoptRemote);
  // A remote block with a higher epoch is adopted only if its keyCheck equals the one passed in. A
  // different check, a missing one, or an empty expected value all give Mismatch.
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(4, "a", "X"), "K"), D::Mismatch);
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(4, "a", ""), "K"), D::Mismatch);
  EXPECT_EQ(merge::kdf_decision(block(3, "a", "K"), block(4, "a", "K"), ""), D::Mismatch);
}

TEST(MergeSettings, BridgeMembersNeverTravel) {
  // The bridge members are removed from both sides, even from the one that wins. The tie takes "a"
  // from local.
  const Json m = merge::merge_settings(parse(R"({"a":1,"bridgeEnabled":true,"bridgeTokenHash":"h"})"),
                                       parse(R"({"a":2,"b":3,"bridgeEnabled":false})"), 0, 0);
  EXPECT_EQ(compact(m), R"({"a":1,"b":3})");
  // An explicit "on" or "off" in the first argument overrides the second; "inherit" or no value
  // falls back to it.
  EXPECT_FALSE(merge::sync_is_on("inherit", "off"));
  EXPECT_TRUE(merge::sync_is_on(std::nullopt, "on"));
  EXPECT_TRUE(merge::sync_is_on("ON", "on"));
  EXPECT_FALSE(merge::sync_is_on("off", "on"));
  EXPECT_TRUE(merge::sync_is_on("on", "off"));
}

TEST(PasskeyRecords, RecordIdShape) {
  const std::string id = passkey_records::record_id("login-1", "cred-1");
  EXPECT_EQ(id.size(), 36u);
  // The id depends only on the login and the credential, so repeated calls agree and a change in
  // either gives another id.
  EXPECT_EQ(id, passkey_records::record_id("login-1", "cred-1"));
  EXPECT_NE(id, passkey_records::record_id("login-2", "cred-1"));
  EXPECT_NE(id, passkey_records::record_id("login-1", "cred-2"));
  // The fixed positions are the UUID version digit 8, the variant digit and two of the hyphens. A
  // single id with random digits would pass both digit checks with a chance of 1 in 64, so fifty
  // are tried.
  for (int i = 0; i < 50; ++i) {
    const std::string r = passkey_records::record_id("l", std::to_string(i));
    EXPECT_EQ(r[14], '8');
    EXPECT_NE(std::string_view("89ab").find(r[19]), std::string_view::npos);
    EXPECT_EQ(r[8], '-');
    EXPECT_EQ(r[23], '-');
  }
}

TEST(PasskeyRecords, MoveAndCombine) {
  // B appears twice with different times, G already has a real tombstone, and one entry has no
  // credentialId.
  const Json login = parse(R"({"title":"t","passkeys":[{"credentialId":"B","updatedAtMs":1,"v":"old"},{"credentialId":"A","rpId":"r"},{"credentialId":"B","updatedAtMs":2,"v":"new"},{"credentialId":"G"},{"nocred":1}],"passkeysDeleted":[{"credentialId":"G","deletedAt":"x"}]})");
  auto plan = passkey_records::plan_move("L", login, "2024-05-05T00:00:00Z").value();
  ASSERT_TRUE(plan);
  // Only B and A move: the two B entries collapse into the newer one, and the deleted G must not
  // come back as a record.
  ASSERT_EQ(plan->records.size(), 2u);
  EXPECT_EQ(plan->records[0].first, passkey_records::record_id("L", "B"));
  EXPECT_EQ(compact(plan->records[0].second), R"({"credentialId":"B","updatedAtMs":2,"v":"new","loginId":"L"})");
  // The entry without a credentialId cannot get a record id and stays in the login. Each moved
  // credential leaves a tombstone marked "moved", which later merges can tell from a deletion.
  EXPECT_EQ(compact(plan->login_data),
            R"({"title":"t","passkeys":[{"nocred":1}],"passkeysDeleted":[{"credentialId":"G","deletedAt":"x"},{"credentialId":"B","deletedAt":"2024-05-05T00:00:00Z","moved":true},{"credentialId":"A","deletedAt":"2024-05-05T00:00:00Z","moved":true}]})");
  // Planning again on the result succeeds with nothing to do, so repeating the move is harmless to
  // the login data.
  EXPECT_FALSE(passkey_records::plan_move("L", plan->login_data, "later").value());

  std::vector<Json> records;
  for (auto& [id, r] : plan->records) records.push_back(r);
  // This record names another login and must be left out of the view built for L.
  records.push_back(parse(R"({"loginId":"other","credentialId":"Z","rpId":"r"})"));
  records.push_back(parse(R"({"loginId":"L","credentialId":"G","rpId":"r"})"));  // really deleted
  const Json body = passkey_records::login_with_records("L", plan->login_data, records).value();
  // Reverses the move: loginId is removed again, the "moved" tombstones of A and B vanish, and the
  // real one for G stays and keeps its record out. Passkeys come out ordered by credentialId, A
  // before B, whatever the order of the records.
  EXPECT_EQ(compact(body),
            R"({"title":"t","passkeys":[{"credentialId":"A","rpId":"r"},{"credentialId":"B","updatedAtMs":2,"v":"new"},{"nocred":1}],"passkeysDeleted":[{"credentialId":"G","deletedAt":"x"}]})");

  EXPECT_EQ(passkey_records::plan_move("", login, "t").error(), "passkey_record_invalid");
  EXPECT_EQ(passkey_records::plan_move("L", parse(R"({"passkeys":{}})"), "t").error(),
            "vault passkeys: passkeys is not an array");
  // The deletion list is checked here too, even with no records to add.
  EXPECT_EQ(passkey_records::login_with_records("L", parse(R"({"passkeysDeleted":"x"})"), {}).error(),
            "vault passkeys: passkeysDeleted is not an array");
  EXPECT_EQ(passkey_records::login_with_records("L", parse("[]"), {}).error(), "passkey_record_invalid");
}

TEST(PasskeyRecords, MergeItemData) {
  const Json a = parse(R"({"loginId":"L","credentialId":"C","rpId":"r","updatedAtMs":1})");
  const Json b = parse(R"({"loginId":"L","credentialId":"C","rpId":"r","updatedAtMs":2})");
  // The item times are tied, which alone would favour local; the record's own updatedAtMs decides
  // and picks 2.
  EXPECT_EQ(passkey_records::merge_item_data("passkey", a, b, 0, 0).value()["updatedAtMs"], 2);
  // Records are merged only if both name the same credential, and each must carry an rpId, as the
  // next check shows.
  EXPECT_EQ(passkey_records::merge_item_data("passkey", a, parse(R"({"loginId":"L","credentialId":"D","rpId":"r"})"), 0, 0)
                .error(),
            "passkey_record_invalid");
  EXPECT_EQ(passkey_records::merge_item_data("passkey", a, parse(R"({"loginId":"L","credentialId":"C"})"), 0, 0).error(),
            "passkey_record_invalid");
  // Other item types take the ordinary merge, where the later item time wins.
  EXPECT_EQ(passkey_records::merge_item_data("password", parse(R"({"x":1})"), parse(R"({"x":2})"), 0, 1).value()["x"], 2);
  EXPECT_EQ(passkey_records::login_of(a), "L");
  // An empty loginId counts as no login.
  EXPECT_EQ(passkey_records::login_of(parse(R"({"loginId":""})")), std::nullopt);
}
