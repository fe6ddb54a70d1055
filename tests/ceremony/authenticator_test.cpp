/*
 * Drives passkey registration and sign-in from origin parsing to finished responses, against an
 * in-memory vault, a stopped clock and real randomness. Both ceremonies run in two steps: prepare
 * checks a request against the vault and returns a value holding the candidates, and finish turns
 * that value and a verdict into a response. Most tests pin the helpers and the refusals of each
 * step. The last one stores the key that a registration produced, signs an assertion with it and
 * hands both responses to an external checker.
 */
#include "ceremony/authenticator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/base64.hpp"

namespace quorvy::ceremony {
namespace {

namespace b64 = common::base64;
using Kind = CeremonyError::Kind;

// Hands out a copy of items at each call, so a change between two calls is seen by the next
// prepare. A locked vault answers with an error even if it holds items, which keeps it apart from
// an empty one.
struct FakeVault : VaultRead {
  std::vector<VaultItemView> items;
  bool locked = false;
  Result<std::vector<VaultItemView>> password_items() override {
    if (locked) return std::unexpected(CeremonyError(Kind::vault_locked));
    return items;
  }
};

// Both readings are the same instant, the second with 123 ms more: 1'800'000'000 is
// 2027-01-15T08:00:00Z, the createdAt that the create test expects. Change one and the other and
// that text must follow.
struct FixedClock : Clock {
  std::int64_t unix_secs() override { return 1'800'000'000; }
  std::int64_t unix_millis() override { return 1'800'000'000'123; }
};

struct TestEntropy : Entropy {
  Result<void> fill(std::span<std::uint8_t> out) override {
    if (auto r = common::random_fill(out); !r) return std::unexpected(CeremonyError::internal(r.error()));
    return {};
  }
};

std::vector<std::uint8_t> challenge(std::uint8_t fill, std::size_t n = 32) { return std::vector<std::uint8_t>(n, fill); }

std::string b64u(const std::vector<std::uint8_t>& b) {
  return b64::encode(b, b64::Alphabet::url_safe, b64::Padding::forbidden);
}

// An acceptable request to start from: a test changes one field and can put the refusal down to
// it. Plain http passes here because the host is localhost.
CreateRequest create_request(std::string origin = "http://localhost:8080", std::string rp = "localhost") {
  CreateRequest r;
  r.origin = origin;
  r.rp_id = rp;
  r.rp_name = "Local";
  r.challenge = challenge(7);
  r.user_id = {1, 2, 3, 4};
  r.user_name = "ann";
  r.user_display_name = "Ann";
  r.algorithms = {-8, -7};
  return r;
}

PasskeyView passkey(std::string id, std::string rp, std::string key = "k") {
  PasskeyView p;
  p.credential_id = id;
  p.rp_id = rp;
  p.private_key = common::SecretBytes(std::string_view(key));
  return p;
}

Verdict approve_verdict() {
  Verdict v;
  v.approved = true;
  return v;
}

// Case and outer spaces are forgiven, but a path, query, user part, empty port, non-ASCII host or
// port 65536 (one past the largest) is refused, and http is taken for localhost but not for
// example.com.
TEST(Authenticator, ParsesOrigins) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    // -1 stands for no port stored, which is also the outcome for a scheme's default: https with
    // 443 and http with 80 both lose it. The 0 in refused rows is not looked at.
    int port;
  } cases[] = {
      {" https://Example.COM ", true, "example.com", -1},
      {"HTTPS://a.test:443", true, "a.test", -1},
      {"https://a.test:8443", true, "a.test", 8443},
      {"http://localhost:3000", true, "localhost", 3000},
      {"http://localhost:80", true, "localhost", -1},
      {"http://example.com", false, "", 0},
      {"https://a.test/path", false, "", 0},
      {"https://a.test?q", false, "", 0},
      {"https://u@a.test", false, "", 0},
      {"https://a.test:65536", false, "", 0},
      {"https://a.test:", false, "", 0},
      {"https://b\xc3\xa9.test", false, "", 0},
      {"ftp://a.test", false, "", 0},
      {"https://", false, "", 0},
  };
  for (const auto& c : cases) {
    auto o = parse_origin(c.text);
    ASSERT_EQ(o.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(o.error().code(), "invalid_origin");
      continue;
    }
    EXPECT_EQ(o->host, c.host) << c.text;
    EXPECT_EQ(o->port ? int(*o->port) : -1, c.port) << c.text;
  }
  EXPECT_EQ(normalize_rp_id("  Example.COM. "), "example.com");
}

// The rp id must be the origin's host or a parent domain of it, matched by whole labels:
// badexample.com ends in the text example.com and is still refused. Public suffixes such as com
// and co.uk are too broad, a child of the host is refused, and an IP address has no parent, so
// 0.0.1 fails for 10.0.0.1.
TEST(Authenticator, RpIdIsTheHostOrARegistrableSuffix) {
  struct Case {
    const char* origin;
    const char* rp;
    bool ok;
  } cases[] = {
      {"https://login.example.com", "example.com", true},
      {"https://login.example.com", "LOGIN.example.com.", true},
      {"https://example.com", "login.example.com", false},
      {"https://login.example.com", "com", false},
      {"https://shop.example.co.uk", "co.uk", false},
      {"https://shop.example.co.uk", "example.co.uk", true},
      {"https://badexample.com", "example.com", false},
      {"https://other.test", "example.com", false},
      {"https://10.0.0.1", "0.0.1", false},
      {"http://localhost:5000", "localhost", true},
  };
  for (const auto& c : cases) {
    auto r = check_rp_id(*parse_origin(c.origin), c.rp);
    EXPECT_EQ(r.has_value(), c.ok) << c.origin << " " << c.rp;
    if (!r) EXPECT_EQ(r.error().code(), "rpid_not_allowed");
  }
}

TEST(Authenticator, ErrorCodesKeepTheirOrder) {
  EXPECT_EQ(CeremonyError(Kind::vault_locked).code(), "vault_locked");
  EXPECT_EQ(CeremonyError(Kind::approval_too_soon).code(), "approval_too_soon");
  auto e = CeremonyError::internal("boom");
  EXPECT_EQ(e.code(), "internal_error");
  EXPECT_EQ(e.message(), "boom");
}

// The highest score comes first, whatever the name: "a" at 100 is last. Preselection needs a
// leader that stands alone and scores high enough: 150 passes, a tie at 140 does not, and 139 is
// too low even with no rival.
TEST(Authenticator, CandidatesAreOrderedAndPreselected) {
  std::vector<Candidate> c = {
      {"i3", "b", {}, "c2", {}, {}, 140},
      {"i2", "b", {}, {}, {}, {}, 140},
      {"i1", "a", {}, {}, {}, {}, 100},
      {"i0", "z", {}, {}, {}, {}, 150},
  };
  order_candidates(c);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].item_id, "i0");
  EXPECT_EQ(c[1].item_id, "i2");  // absent credential id first
  EXPECT_EQ(c[2].item_id, "i3");
  EXPECT_EQ(c[3].item_id, "i1");
  EXPECT_TRUE(c[0].preselect);
  c.erase(c.begin());
  order_candidates(c);
  EXPECT_FALSE(c[0].preselect);  // two at 140
  // The candidate comes in with its flag already true, so this also checks that ordering clears a
  // stale flag.
  std::vector<Candidate> low = {{"i", "n", {}, {}, {}, {}, 139, true}};
  order_candidates(low);
  EXPECT_FALSE(low[0].preselect);
}

TEST(Authenticator, PrepareRefusesBadRequests) {
  FakeVault vault;
  FixedClock clock;
  struct Case {
    const char* what;
    void (*edit)(CreateRequest&);
    const char* code;
  } cases[] = {
      {"short challenge", [](CreateRequest& r) { r.challenge = challenge(1, 15); }, "invalid_input"},
      {"long challenge", [](CreateRequest& r) { r.challenge = challenge(1, 65537); }, "invalid_input"},
      {"cross origin", [](CreateRequest& r) { r.cross_origin = true; }, "invalid_input"},
      {"framed", [](CreateRequest& r) { r.same_origin_with_ancestors = false; }, "cross_origin_refused"},
      {"origin", [](CreateRequest& r) { r.origin = "http://example.com"; }, "invalid_origin"},
      {"rp id", [](CreateRequest& r) { r.rp_id = "example.com"; }, "rpid_not_allowed"},
      {"algorithm", [](CreateRequest& r) { r.algorithms = {-257}; }, "unsupported_algorithm"},
      {"no user id", [](CreateRequest& r) { r.user_id.clear(); }, "invalid_input"},
  };
  for (const auto& c : cases) {
    auto r = create_request();
    c.edit(r);
    auto p = prepare_create(r, vault, clock, false, 1);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().code(), c.code) << c.what;
  }
  vault.locked = true;
  // This request is valid, so only the lock can refuse it. The vault is unlocked again below
  // because the lock would hide the no_credentials answer.
  auto p = prepare_create(create_request(), vault, clock, false, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "vault_locked");
  vault.locked = false;
  AssertRequest a;
  a.origin = "http://localhost";
  a.rp_id = "localhost";
  a.challenge = challenge(2);
  auto none = prepare_assert(a, vault, clock, false, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "no_credentials");
}

// Of the three items, site matches by its host and held by a passkey for the same rp id and user
// handle, which the new one would replace. The third belongs to another site and drops out
// although its user name is ann too.
TEST(Authenticator, CreateCandidatesAndFinishRules) {
  FakeVault vault;
  FixedClock clock;
  TestEntropy entropy;
  VaultItemView site{"site", "Local site", "ann", "localhost"};
  VaultItemView held{"held", "Has key", "bob", std::nullopt};
  held.passkeys.push_back(passkey("old", "localhost"));
  held.passkeys.back().user_handle = b64u({1, 2, 3, 4});
  VaultItemView other{"other", "Elsewhere", "ann", "other.test"};
  vault.items = {site, held, other};
  auto p = prepare_create(create_request(), vault, clock, false, 9);
  ASSERT_TRUE(p) << p.error().code();
  ASSERT_EQ(p->candidates.size(), 2u);
  EXPECT_EQ(p->candidates[0].item_id, "held");
  EXPECT_TRUE(p->candidates[0].preselect);
  ASSERT_TRUE(p->candidates[0].replaces);
  EXPECT_EQ(p->candidates[0].replaces->credential_id, "old");
  EXPECT_EQ(p->candidates[1].item_id, "site");
  EXPECT_FALSE(p->candidates[1].credential_id);

  // The Verdict rows are filled by position: item id, new item name, a place left empty here,
  // acknowledged credential id, approval, surface. A default Verdict is not approved and so reads
  // as a denial. "other" is in the vault but was no candidate, and "x" is not the id that held
  // would replace.
  struct Case {
    const char* what;
    Verdict verdict;
    const char* code;
    const char* message;
  } cases[] = {
      {"denied", Verdict{}, "user_denied", ""},
      {"surface", Verdict{{}, std::string("n"), {}, {}, true, Surface::second}, "internal_error",
       "verdict surface does not match the computed route"},
      {"blank name", Verdict{{}, std::string("  "), {}, {}, true}, "invalid_input", ""},
      {"stranger", Verdict{std::string("other"), {}, {}, {}, true}, "internal_error",
       "verdict names an item that was never a candidate"},
      {"unacknowledged", Verdict{std::string("held"), {}, {}, std::string("x"), true}, "internal_error",
       "replacement was not acknowledged for the chosen item"},
  };
  for (const auto& c : cases) {
    auto r = finish_create(*p, c.verdict, entropy, clock);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Goes through because the acknowledged id is exactly the one the candidate replaces. The
  // verdict gives no name, so itemName comes from the vault item.
  auto into_held = finish_create(*p, Verdict{std::string("held"), {}, {}, std::string("old"), true}, entropy, clock);
  ASSERT_TRUE(into_held) << into_held.error().message();
  EXPECT_EQ(*into_held->item_id, "held");
  EXPECT_EQ(into_held->response.to_json()["itemName"], "Has key");
  auto fresh = finish_create(*p, Verdict{{}, std::string(" New "), {}, {}, true}, entropy, clock);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->item_id);
  EXPECT_EQ(fresh->new_item_name, "New");
  const auto& pk = fresh->passkey;
  EXPECT_EQ(pk["rpId"], "localhost");
  EXPECT_EQ(pk["signCount"], 0);
  EXPECT_EQ(pk["userHandle"], b64u({1, 2, 3, 4}));
  EXPECT_EQ(pk["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_TRUE(pk["privateKey"].is_string());
  // Held in a variable because items() only refers to the object it walks. The vector comparison
  // checks order too, so the response must keep its keys as inserted: sorted,
  // attestationObjectB64u would come first.
  auto keys = fresh->response.to_json();
  std::vector<std::string> names;
  for (auto& [k, v] : keys.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"credentialIdB64u", "attestationObjectB64u", "authenticatorDataB64u",
                                             "clientDataJsonB64u", "publicKeyDerB64u", "publicKeyAlgorithm",
                                             "transports", "authenticatorAttachment", "credProps", "uv", "itemId",
                                             "itemName"}));
}

TEST(Authenticator, ExclusionAndAssertTarget) {
  VaultItemView a{"a", "A", {}, {}};
  a.passkeys = {};
  a.passkeys.push_back(passkey("c1", "Example.com"));
  a.passkeys.push_back(passkey("c2", "example.com"));
  a.deleted_credential_ids = {"c2"};
  std::vector<VaultItemView> items;
  items.push_back(std::move(a));
  EXPECT_TRUE(excluded_by({"c1"}, "example.com", items));
  EXPECT_FALSE(excluded_by({"c2"}, "example.com", items));  // listed as deleted
  EXPECT_FALSE(excluded_by({"c1"}, "other.com", items));
  EXPECT_FALSE(excluded_by({}, "example.com", items));
  EXPECT_FALSE(excluded_by({"c1"}, "example.com", {}));

  AssertPrepared p;
  p.credentials.push_back({"a", "c1", {}, common::SecretBytes()});
  auto only = assert_target(p, approve_verdict());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->credential_id, "c1");
  // A second credential makes the unnamed verdict ambiguous, so the same call that picked c1 now
  // fails. A named one must be in the list: zz gives not_found.
  p.credentials.push_back({"b", "c3", {}, common::SecretBytes()});
  auto unnamed = assert_target(p, approve_verdict());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "assert verdict named no credential");
  Verdict v = approve_verdict();
  v.credential_id = "zz";
  EXPECT_EQ(assert_target(p, v).error().code(), "not_found");
  v.credential_id = "c3";
  EXPECT_EQ(assert_target(p, v)->item_id, "b");
}

// A registration and then an assertion with the stored key, both checked by
// a real relying-party library.
TEST(Authenticator, RelyingPartyAcceptsRegistrationAndAssertion) {
  FakeVault vault;
  FixedClock clock;
  TestEntropy entropy;
  const std::string origin = "http://localhost:8080";
  auto req = create_request(origin, "localhost");
  req.cred_props = true;
  auto p = prepare_create(req, vault, clock, false, 1);
  ASSERT_TRUE(p);
  auto created = finish_create(*p, Verdict{{}, std::string("Local"), {}, {}, true}, entropy, clock);
  ASSERT_TRUE(created) << created.error().message();

  const auto& pk = created->passkey;
  VaultItemView item{"item-1", "Local", "ann", "localhost"};
  // Rebuilds the vault entry from nothing but the passkey JSON, as a later sign-in has to; if a
  // field needed for signing were left out of it, the assertion would fail.
  PasskeyView stored = passkey(pk["credentialId"], pk["rpId"], pk["privateKey"].get<std::string>());
  stored.user_handle = pk["userHandle"].get<std::string>();
  item.passkeys.push_back(std::move(stored));
  vault.items.push_back(std::move(item));

  AssertRequest a;
  a.origin = origin;
  a.rp_id = "localhost";
  a.challenge = challenge(9, 48);
  a.allow_credential_ids = {pk["credentialId"]};
  a.user_verification = "required";
  auto ap = prepare_assert(a, vault, clock, true, 2);
  ASSERT_TRUE(ap) << ap.error().code();
  EXPECT_FALSE(ap->route);  // cleared by userVerification "required"
  ASSERT_EQ(ap->candidates.size(), 1u);
  EXPECT_TRUE(ap->candidates[0].preselect);
  // The prepared value is consumed here, so the checks on its route and candidates have to come
  // first.
  auto asserted = finish_assert(std::move(*ap), approve_verdict(), clock);
  ASSERT_TRUE(asserted) << asserted.error().message();
  EXPECT_EQ(asserted->to_json()["userHandleB64u"], pk["userHandle"]);

  Json input = {{"origin", origin},
                {"rpId", "localhost"},
                {"createChallenge", b64u(req.challenge)},
                {"getChallenge", b64u(a.challenge)},
                {"create", created->response.to_json()},
                {"get", asserted->to_json()}};
  auto dir = std::filesystem::temp_directory_path() / ("quorvy-rp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "input.json";
  // The stream is a temporary and closes at the semicolon, so the file is complete before the
  // command reads it.
  std::ofstream(file) << input.dump();
  std::string cmd = std::string(QUORVY_NODE) + " " + QUORVY_RP_CHECK + " " + file.string() + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called after the pipe has been read to its end, as closing earlier could cut the child off. It
  // waits for the child, and only then may the input directory go.
  int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace quorvy::ceremony
