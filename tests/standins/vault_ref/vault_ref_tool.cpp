// The C++ side of the two-device check: `emit FILE` writes key blocks,
// wraps, re-key chains, sealed items and settings made by this build;
// `check FILE` opens the same kinds of fixtures made by the Python reference.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/base64.hpp"
#include "common/json_canonical.hpp"
#include "vault_core/vault_core.hpp"

namespace {

using namespace quorvy::vault_core;
using Json = nlohmann::ordered_json;
namespace json = quorvy::common::json;

// Passed for every wrap that emit makes. check never uses it: opening takes only the vault id, the
// block and the secret.
constexpr KdfParams kCheap{8, 1, 1};

// Two lowercase digits a byte, high half first: 0xAF gives 10 and 15, so "af". check compares keys
// as such text, so the case matters.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  // The array is uninitialised until this call fills it; throwing on failure keeps those bytes
  // from becoming a key, salt or nonce.
  if (!quorvy::vault_key::random_bytes(std::span<std::uint8_t>(a))) throw std::runtime_error("rng");
  return a;
}

Dek random_dek() { return Dek(random_array<32>()); }

Json block_json(const VaultKdf& b) { return b.to_value().value(); }

// check compares most JSON through this text, so a difference in how a value is written counts as
// a mismatch.
std::string compact(const Json& v) { return json::write_compact(v).value(); }

int failures = 0;
// Counts a mismatch and carries on, so one run lists them all; check turns the count into its exit
// status.
void expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cerr << "FAIL: " << what << "\n";
  }
}

// Builds one document in memory and writes it at the end, with the secrets and raw keys beside the
// sealed data so the reader can compare results. Keys, salts and nonces are random, so two runs
// differ. A failed step throws out of value() before the file is opened.
int emit(const std::string& path) {
  const std::string vault_id = "0b6f4a9e-2c1d-4e8a-9f3b-5d7c1a2e4b6f";
  // The bytes CC 81 are a combining acute accent after a plain "a"; NFC would merge the two into
  // one character. The literal is split because \x takes every hex digit that follows and would
  // swallow the "fe".
  const std::string pass = "Ca\xcc\x81" "fe passphrase for the reference";  // not NFC on purpose
  const std::string recovery = "zoo zone zero youth young you yellow year yard wrong write wrist";
  Json out = Json::object();
  out["vaultId"] = vault_id;
  out["pass"] = pass;
  out["recovery"] = recovery;

  // Version 1 block.
  const Dek k1 = random_dek();
  VaultKdf v1;
  v1.v = 1;
  v1.key_check = wrap::key_check(vault_id, k1);
  v1.epoch = 1;
  v1.updated_at = time::iso8601_from_unix(1700000000);
  // Both wraps hold the same key k1, one under each secret, with a fresh salt and nonce each.
  // updated_at is passed in, so it must be set before.
  v1.set_wrap("pass", wrap::seal_wrap_for(1, 1, vault_id, "pass", pass, k1, kCheap, v1.updated_at,
                                          random_array<16>(), random_array<12>()).value()).value();
  v1.set_wrap("recovery", wrap::seal_wrap_for(1, 1, vault_id, "recovery", recovery, k1, kCheap, v1.updated_at,
                                              random_array<16>(), random_array<12>()).value()).value();
  // Built from its text because a double would lose the final zero and come out as 1.5. It puts a
  // member from outside the known fields into the block.
  v1.unknown["futureMember"] = *json::number_from_lexeme("1.50");
  out["v1"] = {{"kdf", block_json(v1)}, {"dek", hex(k1.bytes())}};

  // Two re-keys: epochs 2 and 3.
  std::vector<Dek> keys{k1};
  VaultKdf block = v1;
  for (int i = 0; i < 2; ++i) {
    RekeyFresh f;
    f.now = time::iso8601_from_unix(1700000000 + (i + 1) * 86400);
    f.new_key = random_dek();
    f.pass_salt = random_array<16>();
    f.recovery_salt = random_array<16>();
    f.pass_nonce = random_array<12>();
    f.recovery_nonce = random_array<12>();
    f.prev_nonce = random_array<12>();
    // Each round needs the block and key of the round before, so both are replaced only after the
    // new block is built. The times are 1700086400 and 1700172800, one and two days after the
    // first block.
    auto next = rekey::build_rekey(vault_id, block, keys.back(), pass, recovery, kCheap, f).value();
    block = std::move(next.block);
    keys.push_back(std::move(next.key));
  }
  Json ring = Json::array();
  // Reversed to newest first, epochs 3, 2, 1, the order in which check expects the entries of a
  // key ring.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) ring.push_back(hex(it->bytes()));
  out["rekeyed"] = {{"kdf", block_json(block)}, {"ring", ring}};

  // Items sealed under the newest key and one under the oldest.
  Json items = Json::array();
  const auto add_item = [&](const Dek& key, const std::string& id, const std::string& type, const Json& data) {
    Json env = Json::object();
    env["type"] = type;
    env["name"] = "Name \xe2\x80\x94 " + id;
    const Json summary = envelope::with_summary(env, data);
    // Data and summary are sealed apart, each with its own nonce and its own associated data. That
    // data includes the vault and item ids, so a payload placed under another id does not open.
    auto d = item::seal_json(key.bytes(), aad::item_aad(vault_id, id).value(), data, random_array<12>()).value();
    auto m = item::seal_json(key.bytes(), aad::meta_aad(vault_id, id).value(), summary, random_array<12>()).value();
    items.push_back({{"id", id},
                     {"payload", wire::ItemPayload{d.first, d.second, m.first, m.second}.encode(type)},
                     {"data", data},
                     {"envelope", summary}});
  };
  // The escapes and 1.0 sit in a raw string, so the JSON reader sees them as written; they test
  // quotes, control characters and number spelling.
  add_item(keys.back(), "item-1", "password",
           json::read(R"({"url":"https://example.com","username":"me","notes":"line\nbreak \u0001 \"q\"","n":1.0})").value());
  // Sealed under the first key, so a reader has to walk the chain back through both re-keys to
  // open it.
  add_item(keys.front(), "item-2", "passkey", json::read(R"({"rpId":"example.com","credentialId":"abc"})").value());
  out["items"] = items;

  // Settings bound to the key block as it travels.
  const Json kdf_value = block_json(block);
  // The padded value is both sealed and stored as the expected result, so the padding is compared
  // too.
  const Json settings = wire::pad_to_block(json::read(R"({"syncDefault":"on","lockTimeoutMinutes":15})").value());
  // kdf_value is bound into the seal and also sent in the payload. The two must be the same value,
  // or the reader can't rebuild the associated data.
  auto s = item::seal_json(keys.back().bytes(), aad::settings_aad(vault_id, kdf_value).value(), settings,
                           random_array<12>()).value();
  out["meta"] = {{"payload", wire::MetaPayload{s.first, s.second, kdf_value}.encode()}, {"settings", settings}};

  Json canon = Json::array();
  // Inputs stay text so that key order, 1e2 and -0 reach the other side unchanged by this reader.
  for (std::string_view t : {R"({"b":[2,{"y":null,"x":"q"}],"a":true})", "{\"\xc3\xa9\":1,\"z\":2,\"Z\":[1e2,-0,0.5]}"})
    canon.push_back({{"value", std::string(t)}, {"canonical", aad::canonical_json(json::read(t).value()).value()}});
  out["canonical"] = canon;
  out["recordIds"] = Json::array({Json::array({"login-1", "cred-1", passkey_records::record_id("login-1", "cred-1")})});

  std::ofstream(path) << compact(out);
  return 0;
}

// Wrong results are counted through expect(), while input that can't be parsed throws and ends the
// run in main.
int check(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  const Json in = json::read(ss.str()).value();
  const std::string vault_id = in["vaultId"];
  const std::string pass = in["pass"], recovery = in["recovery"];

  // Version 1 block: both secrets open it and give the reference's key.
  auto v1 = VaultKdf::parse(in["v1"]["kdf"]).value().value();
  const std::string k1 = in["v1"]["dek"];
  for (const auto& secret : {pass, recovery}) {
    auto opened = open::open_with_secret(vault_id, v1, secret);
    expect(opened && hex(opened->dek.bytes()) == k1, "v1 block opens with " + secret.substr(0, 8));
  }
  expect(compact(v1.to_value().value()) == compact(in["v1"]["kdf"]), "v1 block round trip");

  // The re-keyed block: open the newest key, walk the chain back.
  auto rekeyed = VaultKdf::parse(in["rekeyed"]["kdf"]).value().value();
  auto newest = open::open_with_secret(vault_id, rekeyed, pass);
  expect(newest.has_value(), "re-keyed block opens");
  // Without the newest key nothing below can open; the failure is already counted, so these steps
  // are skipped.
  if (newest) {
    auto ring = rekey::key_ring(vault_id, rekeyed, newest->dek);
    expect(ring.has_value(), "key ring opens");
    if (ring) {
      std::vector<std::string> got;
      for (const auto& [e, k] : ring->entries) got.push_back(hex(k.bytes()));
      expect(Json(got) == in["rekeyed"]["ring"], "key ring matches the reference");
      for (const auto& item : in["items"]) {
        auto p = wire::parse_item_payload(item["payload"].get<std::string>()).value();
        // The whole ring is handed over without saying which key sealed the item, so finding the
        // right one is tested too.
        auto opened = rekey::open_with_ring(*ring, vault_id, item["id"].get<std::string>(), *p.n, *p.c, *p.mn, *p.mc);
        expect(opened && compact(opened->data) == compact(item["data"]) &&
                   compact(opened->envelope) == compact(item["envelope"]),
               "item " + item["id"].get<std::string>() + " opens");
      }
      // Verify the reference's proofs: the ring's second key proves the newest block.
      if (ring->entries.size() > 1)
        expect(rekey::direct_link_proven(vault_id, ring->entries[1].second.bytes(), ring->entries[1].first, rekeyed),
               "chain link proof");
    }
  }

  auto meta = wire::MetaPayload::decode(in["meta"]["payload"].get<std::string>()).value();
  if (newest) {
    // Uses the key block that came inside the payload, not the re-keyed one read above, as the
    // seal was bound to that copy.
    auto settings = item::decrypt_blob(newest->dek.bytes(), aad::settings_aad(vault_id, meta.kdf).value(), meta.sn,
                                       meta.sc);
    expect(settings && compact(*settings) == compact(in["meta"]["settings"]), "settings open");
    // The compact text must fill whole 256-byte blocks: 512 passes, 500 leaves 244 and fails.
    if (settings) expect(compact(*settings).size() % 256 == 0, "settings padded");
  }
  for (const auto& c : in["canonical"])
    expect(aad::canonical_json(json::read(c["value"].get<std::string>()).value()).value() == c["canonical"],
           "canonical " + c["value"].get<std::string>());
  for (const auto& r : in["recordIds"]) expect(passkey_records::record_id(r[0].get<std::string>(), r[1].get<std::string>()) == r[2], "record id");
  std::cout << (failures ? "check failed\n" : "check passed\n");
  return failures ? 1 : 0;
}

}  // namespace

// Exits with 0 on success, 1 when a check fails or something throws, and 2 for a wrong argument
// count or an unknown mode.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vault_ref_tool emit|check FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "emit") return emit(argv[2]);
    if (mode == "check") return check(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "vault_ref_tool: " << e.what() << "\n";
    return 1;
  }
  return 2;
}
