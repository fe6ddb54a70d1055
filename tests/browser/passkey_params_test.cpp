/*
 * Checks how the JSON for a passkey call becomes a typed request, or an error name when it is
 * refused. Two builders make a valid payload; the tests change parts of it and pass it on with an
 * origin string. An accepted request is compared field by field, a refused one by its error. The
 * relying party id falls back to the origin's host when the payload gives none, so payload and
 * origin are tested as a pair.
 */
#include "browser/passkey_params.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvy::browser::passkey::params {
namespace {

// Keys in extra replace the defaults of the same name, so a case states just what differs. The
// null rpId makes the request take its id from the origin.
Json get_payload(Json extra = Json::object()) {
  Json p = {{"rpId", nullptr}, {"challengeB64u", "AAAA"}, {"allowCredentialIdsB64u", Json::array()}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// The two lists mix in entries of the wrong type on purpose: the parser has to skip those and keep
// the rest in order.
Json create_payload() {
  return Json{{"rpName", "Shop"},
              {"challengeB64u", "AAAA"},
              {"user", {{"idB64u", "AQID"}, {"name", "ann"}, {"displayName", "Ann"}}},
              {"pubKeyCredParams", {-7, "x", 1.5, -257}},
              {"excludeCredentialIdsB64u", {"c1", 5, "c2"}},
              {"residentKey", ""},
              {"credProps", true}};
}

TEST(PasskeyParams, OriginOfAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://Example.com:443/a?b#c", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://localhost:3000/x", "http://localhost:3000"},
      {"data:text/html,hi", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
  };
  // The default port is dropped (https with 443) while 8443 stays, and the host is lowercased.
  // Addresses without a host, like data: and about:blank, give no origin.
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(PasskeyParams, AssertionPayloads) {
  auto r = assert_request(get_payload({{"allowCredentialIdsB64u", {"a", 1, "b"}}, {"userVerification", "required"},
                                       {"timeoutMs", 1.5e20}}),
                          "https://Login.Example.com.");
  ASSERT_TRUE(r);
  // The id derived from the host is lowercased and loses its trailing dot, while the origin below
  // stays as it was given.
  EXPECT_EQ(r->rp_id, "login.example.com");
  // Four base64url characters carry 24 bits, so "AAAA" decodes to three zero bytes.
  EXPECT_EQ(r->challenge, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(r->allow_credential_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->user_verification, "required");
  // 1.5e20 is above the 64-bit limit of about 1.8e19, so the time-out is clamped to the maximum.
  EXPECT_EQ(r->timeout_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->origin, "https://Login.Example.com.");
  EXPECT_FALSE(r->cross_origin);
  EXPECT_TRUE(r->same_origin_with_ancestors);

  // Under one whole millisecond is no time-out, like 0.
  for (Json t : {Json(0), Json(-5), Json("100"), Json(nullptr), Json(0.5)})
    EXPECT_FALSE(assert_request(get_payload({{"timeoutMs", t}}), "https://a.test")->timeout_ms) << t;
  EXPECT_EQ(assert_request(get_payload({{"timeoutMs", 2500.9}}), "https://a.test")->timeout_ms, 2500u);
  // An rpId from the payload keeps its capital letter, unlike one derived from the origin.
  EXPECT_EQ(assert_request(get_payload({{"rpId", "Other.test"}}), "https://a.test")->rp_id, "Other.test");

  struct Bad {
    Json payload;
    const char* origin;
    const char* error;
  } bad[] = {
      {get_payload({{"challengeB64u", "AAA="}}), "https://a.test", "invalid_input"},
      {get_payload({{"challengeB64u", "AA+A"}}), "https://a.test", "invalid_input"},
      {get_payload({{"challengeB64u", ""}}), "https://a.test", "invalid_input"},
      {get_payload({{"challengeB64u", 5}}), "https://a.test", "invalid_input"},
      {get_payload(), "http://example.com", "invalid_origin"},
      {get_payload(), "", "invalid_origin"},
  };
  // Padding, the "+" of the plain base64 alphabet, an empty string and a number all fail as a
  // challenge. The last two cases have a good payload, so their error comes from the origin alone.
  for (const auto& b : bad) {
    auto e = assert_request(b.payload, b.origin);
    ASSERT_FALSE(e) << b.payload;
    EXPECT_EQ(e.error(), b.error) << b.payload;
  }
}

TEST(PasskeyParams, RegistrationPayloads) {
  auto r = create_request(create_payload(), "https://Shop.Example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rp_id, "shop.example.com");
  EXPECT_EQ(r->rp_name, "Shop");
  EXPECT_EQ(r->user_id, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(r->user_name, "ann");
  EXPECT_EQ(r->user_display_name, "Ann");
  EXPECT_EQ(r->algorithms, (std::vector<std::int64_t>{-7, -257}));
  EXPECT_EQ(r->exclude_credential_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(r->resident_key);
  EXPECT_TRUE(r->cred_props);

  // The first case is wrong in both user and origin and expects invalid_input, which fixes the
  // order: the user is checked before the origin.
  struct Bad {
    const char* what;
    void (*edit)(Json&);
    const char* origin;
    const char* error;
  } bad[] = {
      {"no user", [](Json& p) { p.erase("user"); }, "http://example.com", "invalid_input"},
      {"origin", [](Json&) {}, "http://example.com", "invalid_origin"},
      {"padded user id", [](Json& p) { p["user"]["idB64u"] = "AQI="; }, "https://a.test", "invalid_input"},
      {"no user id", [](Json& p) { p["user"].erase("idB64u"); }, "https://a.test", "invalid_input"},
      {"bad challenge", [](Json& p) { p["challengeB64u"] = "A/AA"; }, "https://a.test", "invalid_input"},
  };
  for (const auto& b : bad) {
    // A fresh payload per case keeps one edit from leaking into the next.
    auto p = create_payload();
    b.edit(p);
    auto e = create_request(p, b.origin);
    ASSERT_FALSE(e) << b.what;
    EXPECT_EQ(e.error(), b.error) << b.what;
  }
}

}  // namespace
}  // namespace quorvy::browser::passkey::params
