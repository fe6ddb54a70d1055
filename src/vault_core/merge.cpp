#include "vault_core/merge.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_canonical.hpp"
#include "common/secret.hpp"
#include "vault_core/time.hpp"

namespace quorvy::vault_core::merge {

namespace {

using common::json::as_i64;

const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

const std::string* credential(const Json& entry) {
  const Json* c = member(entry, "credentialId");
  return c && c->is_string() ? &c->get_ref<const std::string&>() : nullptr;
}

std::string compact(const Json& v) {
  auto t = common::json::write_compact(v);
  return t ? *t : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Members of the newer side first, then the older side's missing ones.
Json member_union(const Json& local, const Json& remote, std::int64_t local_stamp, std::int64_t remote_stamp,
                  std::initializer_list<std::string_view> never) {
  const bool remote_newer = local_stamp < remote_stamp;
  const Json& newer = remote_newer ? remote : local;
  const Json& older = remote_newer ? local : remote;
  Json out = Json::object();
  const auto skip = [&](const std::string& key) { return std::find(never.begin(), never.end(), key) != never.end(); };
  for (const Json* side : {&newer, &older}) {
    if (!side->is_object()) continue;
    for (const auto& [key, value] : side->items())
      if (!skip(key) && !out.contains(key)) out[key] = value;
  }
  return out;
}

// Sorted by credentialId; entries without one last, ordered by their compact text.
void sort_by_credential(std::vector<Json>& list) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  std::vector<std::string> texts(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!credential(list[i])) texts[i] = compact(list[i]);
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string* ca = credential(list[a]);
    const std::string* cb = credential(list[b]);
    if (ca && cb) return *ca < *cb;
    if (ca || cb) return ca != nullptr;
    return texts[a] < texts[b];
  });
  std::vector<Json> sorted;
  sorted.reserve(list.size());
  for (auto i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

bool is_moved(const Json& tombstone) {
  const Json* m = member(tombstone, "moved");
  return m && m->is_boolean() && m->get<bool>();
}

const std::string* deleted_at(const Json& tombstone) {
  const Json* d = member(tombstone, "deletedAt");
  return d && d->is_string() ? &d->get_ref<const std::string&>() : nullptr;
}

bool replaces(const Json& e, const Json& x) {
  const bool em = is_moved(e), xm = is_moved(x);
  if (!em && xm) return true;
  if (em && !xm) return false;
  const std::string* ed = deleted_at(e);
  const std::string* xd = deleted_at(x);
  return ed && (!xd || *ed < *xd);
}

// Absent, or an array; anything else is an error.
std::expected<const Json*, std::string> list_member(const Json& v, const char* name, const char* error) {
  const Json* m = member(v, name);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_array()) return std::unexpected(std::string(error));
  return m;
}

}  // namespace

std::int64_t passkey_updated_at_ms(const Json& entry) {
  if (const Json* u = member(entry, "updatedAtMs")) {
    if (auto n = as_i64(*u)) return *n;
  }
  if (const Json* c = member(entry, "createdAt"); c && c->is_string()) {
    const std::string& t = c->get_ref<const std::string&>();
    if (t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == 'Z') {
      bool digits = true;
      for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (t[i] < '0' || t[i] > '9') digits = false;
      if (digits) {
        const auto num = [&](std::size_t at, std::size_t len) {
          std::int64_t v = 0;
          for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
          return v;
        };
        const std::int64_t days = time::days_from_civil(num(0, 4), num(5, 2), num(8, 2));
        return days * 86400000 + num(11, 2) * 3600000 + num(14, 2) * 60000 + num(17, 2) * 1000;
      }
    }
  }
  return INT64_MIN;
}

Json resolve_collision(const Json& first, const Json& second) {
  const bool second_wins = passkey_updated_at_ms(second) > passkey_updated_at_ms(first);
  const Json& winner = second_wins ? second : first;
  const Json& loser = second_wins ? first : second;
  Json out = winner;
  const Json* lm = member(loser, "lastUsedAtMs");
  const Json* wm = member(winner, "lastUsedAtMs");
  const auto l = lm ? as_i64(*lm) : std::nullopt;
  const auto w = wm ? as_i64(*wm) : std::nullopt;
  if (l && (!w || *l > *w) && out.is_object()) {
    out["lastUsedAtMs"] = *lm;
    if (const Json* lu = member(loser, "lastUsedAt")) out["lastUsedAt"] = *lu;
  }
  return out;
}

std::expected<Json, std::string> merge_data(const Json& local, const Json& remote, std::int64_t local_stamp,
                                            std::int64_t remote_stamp) {
  if (!local.is_object() || !remote.is_object())
    return std::unexpected(std::string("vault merge: item data is not an object"));

  static constexpr const char* kTombErr = "vault merge: passkeysDeleted is not an array";
  static constexpr const char* kPassErr = "vault merge: passkeys is not an array";
  auto lt = list_member(local, "passkeysDeleted", kTombErr);
  if (!lt) return std::unexpected(lt.error());
  auto rt = list_member(remote, "passkeysDeleted", kTombErr);
  if (!rt) return std::unexpected(rt.error());

  std::vector<Json> tombstones;
  std::unordered_map<std::string, std::size_t> tomb_at;
  for (const Json* list : {*lt, *rt}) {
    if (!list) continue;
    for (const auto& e : *list) {
      const std::string* id = credential(e);
      if (!id) {
        tombstones.push_back(e);
        continue;
      }
      const auto it = tomb_at.find(*id);
      if (it == tomb_at.end()) {
        tomb_at.emplace(*id, tombstones.size());
        tombstones.push_back(e);
      } else if (replaces(e, tombstones[it->second])) {
        tombstones[it->second] = e;
      }
    }
  }
  std::unordered_set<std::string> deleted;
  for (const auto& t : tombstones)
    if (const std::string* id = credential(t)) deleted.insert(*id);

  auto lp = list_member(local, "passkeys", kPassErr);
  if (!lp) return std::unexpected(lp.error());
  auto rp = list_member(remote, "passkeys", kPassErr);
  if (!rp) return std::unexpected(rp.error());

  std::vector<Json> passkeys;
  std::unordered_map<std::string, std::size_t> pass_at;
  for (const Json* list : {*lp, *rp}) {
    if (!list) continue;
    for (const auto& e : *list) {
      const std::string* id = credential(e);
      if (!id) {
        passkeys.push_back(e);
        continue;
      }
      if (deleted.contains(*id)) continue;
      const auto it = pass_at.find(*id);
      if (it == pass_at.end()) {
        pass_at.emplace(*id, passkeys.size());
        passkeys.push_back(e);
      } else {
        passkeys[it->second] = resolve_collision(passkeys[it->second], e);
      }
    }
  }
  // No live passkey of either side may be lost (duplicates inside one side would be).
  const auto live = [&](const Json* list) {
    std::size_t n = 0;
    if (list)
      for (const auto& e : *list) {
        const std::string* id = credential(e);
        if (!id || !deleted.contains(*id)) ++n;
      }
    return n;
  };
  if (passkeys.size() < std::max(live(*lp), live(*rp))) return std::unexpected(std::string("internal_error"));

  Json out = member_union(local, remote, local_stamp, remote_stamp, {"passkeys", "passkeysDeleted"});
  if (*lp || *rp) {
    sort_by_credential(passkeys);
    out["passkeys"] = Json(passkeys);
  }
  if (*lt || *rt) {
    sort_by_credential(tombstones);
    out["passkeysDeleted"] = Json(tombstones);
  }
  return out;
}

std::optional<std::string> envelope_created(const Json& envelope) {
  const Json* c = member(envelope, "createdAt");
  if (c && c->is_string()) return c->get<std::string>();
  return std::nullopt;
}

Json merge_envelope(const Json& local, const Json& remote, std::int64_t local_stamp, std::int64_t remote_stamp,
                    std::string_view now_text) {
  Json out = member_union(local, remote, local_stamp, remote_stamp, {"pad", "rev", "createdAt", "updatedAt", "index"});
  const auto rev = [](const Json& e) {
    const Json* r = member(e, "rev");
    return r ? as_i64(*r).value_or(0) : 0;
  };
  out["rev"] = std::max(rev(local), rev(remote)) + 1;
  const auto lc = envelope_created(local), rc = envelope_created(remote);
  if (lc && rc) out["createdAt"] = *rc < *lc ? *rc : *lc;
  else if (lc) out["createdAt"] = *lc;
  else if (rc) out["createdAt"] = *rc;
  out["updatedAt"] = std::string(now_text);
  return out;
}

KdfDecision kdf_decision(const Json& local_block, const Json& remote_block, std::string_view held_key_check) {
  const auto epoch = [](const Json& b) -> std::uint64_t {
    const Json* e = member(b, "epoch");
    return e ? common::json::as_u64(*e).value_or(0) : 0;
  };
  const auto updated = [](const Json& b) -> std::string {
    const Json* u = member(b, "updatedAt");
    return u && u->is_string() ? u->get<std::string>() : std::string();
  };
  const std::uint64_t el = epoch(local_block), er = epoch(remote_block);
  bool key_test = false;
  if (el < er) key_test = true;
  else if (el != er) return KdfDecision::KeepLocal;
  else if (updated(remote_block) > updated(local_block)) key_test = true;
  else return KdfDecision::KeepLocal;
  (void)key_test;
  const Json* kc = member(remote_block, "keyCheck");
  if (kc && kc->is_string() && !held_key_check.empty() &&
      common::ct_equal(std::string_view(kc->get_ref<const std::string&>()), held_key_check))
    return KdfDecision::AdoptRemote;
  return KdfDecision::Mismatch;
}

Json merge_settings(const Json& local, const Json& remote, std::int64_t local_stamp, std::int64_t remote_stamp) {
  return member_union(local, remote, local_stamp, remote_stamp, {"bridgeEnabled", "bridgeTokenHash"});
}

bool sync_is_on(std::optional<std::string_view> item_mode, std::string_view vault_default) {
  if (item_mode && *item_mode == "on") return true;
  if (item_mode && *item_mode == "off") return false;
  return vault_default == "on";
}

}  // namespace quorvy::vault_core::merge
