/*
 * Moves passkeys embedded in a login into records of their own, and builds the login's full view
 * back from both places. plan_move gives each movable passkey a record and a tombstone marked as
 * moved; login_with_records reads that mark to tell a move from a real deletion. Wherever two
 * entries of one credential meet, merge::resolve_collision settles them. Inputs are not modified:
 * the functions return new JSON, and storing it is up to the caller.
 */
#include "vault_core/passkey_records.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/json_canonical.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/merge.hpp"

namespace quorvy::vault_core::passkey_records {

namespace {

constexpr const char* kInvalid = "passkey_record_invalid";

// Yields null for a non-object as well as for a missing name, so unchecked JSON can be probed. The
// pointer leads into v and must not outlive it.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// A non-empty string member, else none.
std::optional<std::string> text(const Json& v, const char* name) {
  const Json* m = member(v, name);
  if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> credential(const Json& entry) { return text(entry, "credentialId"); }

// Missing or null reads as an empty list.
std::expected<std::vector<Json>, std::string> read_list(const Json& data, const char* name) {
  const Json* m = member(data, name);
  if (!m || m->is_null()) return std::vector<Json>();
  if (!m->is_array()) return std::unexpected(std::string("vault passkeys: ") + name + " is not an array");
  return std::vector<Json>(m->begin(), m->end());
}

}  // namespace

// Hashes tag, login id and credential id, and formats the first 16 bytes as a UUID. Two devices
// that move the same passkey separately thus arrive at the same record id. The zero bytes between
// the parts keep "ab" + "c" apart from "a" + "bc". Changing the tag or the layout would change
// every id.
std::string record_id(std::string_view login_id, std::string_view credential_id) {
  std::vector<std::uint8_t> input;
  const std::string_view tag = "quorvy-passkey-record:v1";
  input.insert(input.end(), tag.begin(), tag.end());
  input.push_back(0);
  input.insert(input.end(), login_id.begin(), login_id.end());
  input.push_back(0);
  input.insert(input.end(), credential_id.begin(), credential_id.end());
  auto d = detail::sha256(input);
  // Byte 6 gets version 8 in its high nibble and byte 8 the variant in its top two bits: 0x3C
  // becomes 0x8C, and 0xFF becomes 0xBF.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x80);
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Checks just the three members that must be non-empty strings; anything else in the record passes
// unseen.
std::expected<void, std::string> validate_record(const Json& record) {
  if (!record.is_object() || !text(record, "loginId") || !text(record, "credentialId") || !text(record, "rpId"))
    return std::unexpected(std::string(kInvalid));
  return {};
}

std::optional<std::string> login_of(const Json& record) { return text(record, "loginId"); }

std::expected<std::optional<MovePlan>, std::string> plan_move(std::string_view login_id, const Json& login_data,
                                                              std::string_view now) {
  if (login_id.empty() || !login_data.is_object()) return std::unexpected(std::string(kInvalid));
  auto passkeys = read_list(login_data, "passkeys");
  if (!passkeys) return std::unexpected(passkeys.error());
  auto tombstones = read_list(login_data, "passkeysDeleted");
  if (!tombstones) return std::unexpected(tombstones.error());

  std::unordered_set<std::string> tombstoned;
  for (const auto& t : *tombstones)
    if (auto id = credential(t)) tombstoned.insert(*id);

  std::vector<Json> kept, embedded;
  std::unordered_map<std::string, std::size_t> kept_at;
  for (const auto& entry : *passkeys) {
    const auto id = credential(entry);
    // Without a credential id no record id can be derived, so the entry stays embedded in the
    // login.
    if (!id) {
      embedded.push_back(entry);
      continue;
    }
    // A passkey already deleted must not return as a record; it goes to neither list and so is
    // missing from the plan's login data.
    if (tombstoned.contains(*id)) continue;
    // Duplicates collapse into the place of the first: ids A, B, A leave two entries, with A
    // resolved from the first and third.
    if (const auto it = kept_at.find(*id); it != kept_at.end()) {
      kept[it->second] = merge::resolve_collision(kept[it->second], entry);
    } else {
      kept_at.emplace(*id, kept.size());
      kept.push_back(entry);
    }
  }
  // Nothing to move means no plan, so the login need not be rewritten.
  if (kept.empty()) return std::optional<MovePlan>();

  MovePlan plan;
  Json new_tombstones = Json(*tombstones);
  for (auto& entry : kept) {
    // Dereferenced unchecked: entries in kept had an id when added, and resolve_collision has to
    // preserve it.
    const std::string id = *credential(entry);
    Json record = entry;
    // login_with_records selects records by this member, so it overwrites whatever the entry
    // carried under that name.
    record["loginId"] = std::string(login_id);
    plan.records.emplace_back(record_id(login_id, id), std::move(record));
    Json tomb = Json::object();
    tomb["credentialId"] = id;
    tomb["deletedAt"] = std::string(now);
    // Without this mark login_with_records would read the tombstone as a real deletion and hide
    // the record just made.
    tomb["moved"] = true;
    new_tombstones.push_back(std::move(tomb));
  }
  plan.login_data = login_data;
  plan.login_data["passkeys"] = Json(embedded);
  plan.login_data["passkeysDeleted"] = std::move(new_tombstones);
  return std::optional<MovePlan>(std::move(plan));
}

std::expected<Json, std::string> login_with_records(std::string_view login_id, const Json& login_data,
                                                    const std::vector<Json>& records) {
  auto tombstones = read_list(login_data, "passkeysDeleted");
  if (!tombstones) return std::unexpected(tombstones.error());
  std::unordered_set<std::string> all_tombstoned, real_deletions;
  for (const auto& t : *tombstones) {
    const auto id = credential(t);
    if (!id) continue;
    all_tombstoned.insert(*id);
    const Json* moved = member(t, "moved");
    // Only a boolean true counts as moved; a missing mark or the string "true" means deleted. If a
    // credential has both kinds of tombstone, the deletion wins in either order.
    if (!(moved && moved->is_boolean() && moved->get<bool>())) real_deletions.insert(*id);
  }

  std::vector<Json> merged, without_id;
  // Key "" stands for entries without a credential id: they count as one.
  std::unordered_map<std::string, std::size_t> merged_at;
  const auto merge_in = [&](const Json& entry, const std::string& key) {
    if (const auto it = merged_at.find(key); it != merged_at.end()) {
      merged[it->second] = merge::resolve_collision(merged[it->second], entry);
    } else {
      merged_at.emplace(key, merged.size());
      merged.push_back(entry);
    }
  };
  for (const auto& record : records) {
    const auto owner = text(record, "loginId");
    // Records of other logins are skipped, so the caller may pass an unfiltered list.
    if (!owner || *owner != login_id) continue;
    const auto id = credential(record);
    if (id && real_deletions.contains(*id)) continue;
    merge_in(record, id.value_or(std::string()));
  }

  auto passkeys = read_list(login_data, "passkeys");
  if (!passkeys) return std::unexpected(passkeys.error());
  for (const auto& entry : *passkeys) {
    const auto id = credential(entry);
    if (!id) {
      without_id.push_back(entry);
      continue;
    }
    // A record is authoritative for a passkey that moved.
    if (all_tombstoned.contains(*id)) continue;
    merge_in(entry, *id);
  }

  // Sorting by credential id makes the order independent of how the records arrived. An entry
  // without an id goes first; embedded ones without an id are appended after the sort, in their
  // own order.
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    const auto ca = credential(a), cb = credential(b);
    if (!ca || !cb) return !ca && cb;
    return *ca < *cb;
  });
  for (auto& e : without_id) merged.push_back(std::move(e));
  std::unordered_set<std::string> present;
  for (auto& e : merged) {
    // loginId belongs to the stored record alone, so it is removed to give the entry its embedded
    // form again.
    common::json::remove_member(e, "loginId");
    if (auto id = credential(e)) present.insert(*id);
  }

  // read_list treats a non-object as having no lists, so such data gets this far; the string
  // indexing below would throw on an array or a string.
  if (!login_data.is_object()) return std::unexpected(std::string(kInvalid));
  Json out = login_data;
  out["passkeys"] = Json(merged);
  if (const Json* deleted = member(login_data, "passkeysDeleted"); deleted && deleted->is_array()) {
    Json kept = Json::array();
    for (const auto& t : *deleted) {
      const auto id = credential(t);
      // A tombstone goes when its passkey is in the output. After a move of A, its mark vanishes
      // once A's record is supplied, but stays while that record is absent.
      if (id && present.contains(*id)) continue;
      kept.push_back(t);
    }
    out["passkeysDeleted"] = std::move(kept);
  }
  return out;
}

std::expected<Json, std::string> merge_record(const Json& local, const Json& remote) {
  if (auto ok = validate_record(local); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_record(remote); !ok) return std::unexpected(ok.error());
  // validate_record has proved both ids present. Records of different credentials are refused, not
  // merged.
  if (*credential(local) != *credential(remote)) return std::unexpected(std::string(kInvalid));
  return merge::resolve_collision(local, remote);
}

std::expected<Json, std::string> merge_item_data(std::string_view item_type, const Json& local, const Json& remote,
                                                 std::int64_t local_stamp, std::int64_t remote_stamp) {
  // The two stamps play no part for a passkey record; its versions are compared by their own
  // content.
  if (item_type == "passkey") return merge_record(local, remote);
  return merge::merge_data(local, remote, local_stamp, remote_stamp);
}

}  // namespace quorvy::vault_core::passkey_records
