// Site keys over the embedded public suffix rules, and same-site decisions.

#include <gtest/gtest.h>

#include "support.hpp"

using namespace quorvy::vault_core;

TEST(SiteKey, Table) {
  // The key is the public suffix plus one label, after lowering case and dropping a trailing dot.
  // Addresses and hosts with a port come back whole. "1.2.3" is no IPv4 address, so its last label
  // acts as the suffix and the key is "2.3". A suffix of several labels has no key, but a single
  // label such as "com" is returned as it is.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"user@example.com", std::nullopt},
      {"b\xc3\xbc" "cher.de", std::nullopt},
      {"WWW.Example.COM.", "example.com"},
      {"a.b.example.com", "example.com"},
      {"example.com:8443", "example.com:8443"},
      {"192.168.1.10", "192.168.1.10"},
      {"[::1]", "[::1]"},
      {"1.2.3", "2.3"},
      {"localhost", "localhost"},
      {"com", "com"},
      {"co.uk", std::nullopt},
      {"shop.example.co.uk", "example.co.uk"},
      {"foo.bar.unknowntld", "bar.unknowntld"},
      // wildcard *.ck: the suffix is any.ck, the key one label more
      {"a.b.ck", "a.b.ck"},
      {"b.ck", std::nullopt},
      // exception !www.ck keeps exactly its own labels
      {"www.ck", "www.ck"},
      {"x.www.ck", "www.ck"},
      // punycode rules: the list holds IDN suffixes in ASCII form
      {"shop.xn--p1ai", "shop.xn--p1ai"},
      {"a.shop.xn--p1ai", "shop.xn--p1ai"},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(matching::site_key(host), key) << host;
}

TEST(Normalize, LengthLimit) {
  std::string host;
  while (host.size() < 253) host += "a.";
  host.resize(253);
  // Trailing dots are stripped by normalize and would shorten the host. At 253 the cut already
  // ends in 'a', since the loop stops at 254; the swap takes effect for an even limit.
  if (host.back() == '.') host.back() = 'a';
  EXPECT_TRUE(matching::normalize(host));
  EXPECT_FALSE(matching::normalize(host + "b"));
  // Spaces around the host and all trailing dots go, while underscore, hyphen, brackets and colon
  // are kept.
  EXPECT_EQ(matching::normalize(" Host_Name-1.[x]:80.. "), "host_name-1.[x]:80");
}

TEST(SameSite, Table) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Sharing a site key is not enough: one host must equal the other or lie below it, so
  // a.example.com and b.example.com differ. Grouped sites match across domains. Equal inputs still
  // fail when they have no site key, as with "" and "co.uk".
  const Case cases[] = {
      {"example.com", "www.example.com", true},
      {"example.com", "login.example.com", true},
      {"a.example.com", "b.example.com", false},
      {"www.example.com", "a.www.example.com", true},
      {"example.com", "example.com:8443", false},
      {"amazon.de", "www.amazon.co.uk", true},
      {"amazon.de", "ebay.de", false},
      {"google.com", "youtube.com", true},
      {"example.com", "example.org", false},
      {"", "", false},
      {"co.uk", "co.uk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matching::same_site(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(matching::group_of("amazon.com"), 0);
  // The lookup does not fold case, so callers have to pass a normalised key.
  EXPECT_EQ(matching::group_of("Amazon.com"), std::nullopt);
}

TEST(SuffixRules, EmbeddedTextIsAsciiWithHeader) {
  const std::string_view text = matching::rules::TEXT;
  EXPECT_TRUE(text.starts_with("//"));
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be negative
  // and pass the comparison.
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  // The newlines on both sides make this match a whole rule line. The ck cases of the site key
  // table depend on these two rules.
  EXPECT_NE(text.find("\n*.ck\n"), std::string_view::npos);
  EXPECT_NE(text.find("\n!www.ck\n"), std::string_view::npos);
}
