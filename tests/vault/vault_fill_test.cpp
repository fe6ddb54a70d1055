// The two reads behind vault login fill on a real vault: which logins a page
// host is offered, in which order, and what filling one checks first.
#include "browser/vault_fill.hpp"
#include "master_support.hpp"

namespace quorvy::vault::test {
namespace {

namespace vf = browser::vault_fill;

class VaultFillTest : public MasterApp {
 protected:
  void SetUp() override {
    MasterApp::SetUp();
    // The master password has to exist before unlock_with() can use it, and the vault must be open
    // before the tests store items through put().
    bootstrap();
    unlock_with(kPass);
  }
  // Stores the login through the app's own command, so the tests see what a real write leaves
  // behind, and returns the id that the command answered with.
  std::string put(const std::string& name, Json data) {
    Json item{{"type", "password"}, {"name", name}, {"data", std::move(data)}};
    return ok("vault_put_item", args({{"item", std::move(item)}}))["id"];
  }
  std::vector<std::string> names_for(const std::string& host) {
    // The answer has two layers: the outer one tells whether the read worked, the inner one is
    // empty while the vault is locked. Both are needed before the list can be read.
    auto list = vf::logins_for_host(handle(), shared(), host);
    EXPECT_TRUE(list && *list) << host;
    std::vector<std::string> out;
    for (const auto& l : **list) out.push_back(l.name);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(VaultFillTest, ListsTheLoginsOfThePageSiteSortedByName) {
  put("b", {{"url", "https://example.com"}, {"username", "bee"}});
  put("A", {{"url", "https://login.example.com/form"}});
  put("a", {{"url", "example.com"}});
  put("sibling", {{"url", "https://shop.example.com"}});
  put("ip", {{"url", "http://10.0.0.5:8080"}});
  put("bare", {{"url", "intranet"}});
  put("no site", {{"username", "x"}});

  // A saved host matches when it equals the page host or is a parent of it, so the entry for
  // shop.example.com stays out although both share example.com.
  EXPECT_EQ(names_for("login.example.com"), (Names{"A", "a", "b"}));
  EXPECT_EQ(names_for("deep.login.example.com"), (Names{"A", "a", "b"}));
  // The match also runs downwards: on the parent page the logins of both subdomains are offered.
  // Names that differ only in case, "A" and "a", stand together ahead of "b".
  EXPECT_EQ(names_for("example.com"), (Names{"A", "a", "b", "sibling"}));
  // An address matches only as a whole, and the saved port 8080 plays no part.
  EXPECT_EQ(names_for("10.0.0.5"), (Names{"ip"}));
  EXPECT_EQ(names_for("10.0.0.6"), Names{});
  EXPECT_EQ(names_for("intranet"), (Names{"bare"}));
  auto list = vf::logins_for_host(handle(), shared(), "example.com");
  EXPECT_EQ((**list)[2].to_json(), (Json{{"id", (**list)[2].id}, {"name", "b"}, {"username", "bee"}}));
  // A login without a user name is listed with null rather than without the member.
  EXPECT_EQ((**list)[0].to_json()["username"], nullptr);

  ok("vault_lock");
  auto locked = vf::logins_for_host(handle(), shared(), "example.com");
  // A locked vault is not an error here: the call succeeds and carries no list, unlike
  // fill_script_for(), which answers "vault_locked".
  ASSERT_TRUE(locked);
  EXPECT_FALSE(*locked);
}

TEST_F(VaultFillTest, FillScriptChecksTheLoginFirst) {
  // The quote and the closing script tag in the password check that the value reaches the script
  // as an escaped JSON string.
  const auto good = put("site", {{"url", "https://example.com"}, {"username", "ann"}, {"password", "p\"w</script>"}});
  const auto empty_user = put("pw only", {{"url", "https://example.com"}, {"username", ""}, {"password", "x"}});
  const auto no_site = put("no site", {{"url", ""}, {"password", "x"}});
  const auto other = put("other", {{"url", "https://other.test"}, {"password", "x"}});
  const auto gone = put("gone", {{"url", "https://example.com"}, {"password", "x"}});
  // Deleting the item here makes its id answer exactly like one that never existed.
  ok("vault_delete_item", args({{"id", gone}}));

  auto script = vf::fill_script_for(handle(), shared(), good, "www.example.com");
  ASSERT_TRUE(script) << script.error();
  EXPECT_TRUE(script->ends_with(R"(})("www.example.com","ann","p\"w</script>"))")) << script->substr(script->size() - 60);
  auto pw_only = vf::fill_script_for(handle(), shared(), empty_user, "example.com");
  ASSERT_TRUE(pw_only);
  // An empty user name is passed as null, so the script can tell "nothing to fill" from a value.
  EXPECT_TRUE(pw_only->ends_with(R"(("example.com",null,"x"))"));

  struct Case {
    std::string id;
    const char* error;
  } cases[] = {{no_site, "This login has no website saved."},
               {other, "This login belongs to another website."},
               {gone, "That login is not in the vault."},
               {"missing", "That login is not in the vault."}};
  for (const auto& c : cases) {
    auto r = vf::fill_script_for(handle(), shared(), c.id, "example.com");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }

  ok("vault_lock");
  // Taken after the lock command, so that the later comparison measures the refused fill alone.
  const auto before = with_state([](VaultState& s) { return s.last_activity; });
  auto locked = vf::fill_script_for(handle(), shared(), good, "example.com");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "vault_locked");
  EXPECT_GT(with_state([](VaultState& s) { return s.last_activity; }), before);  // the idle lock is postponed
}

// The answer is a JSON string whose content is again JSON, so it is parsed twice. Absent members
// read as false, as "user" does in the second case, and unknown ones such as "host" are ignored.
TEST(VaultFillAnswer, PageAnswers) {
  struct Case {
    const char* text;
    bool reads;
    bool user, pw;
  } cases[] = {
      {R"("{\"user\":true,\"pw\":true}")", true, true, true},
      {R"("{\"pw\":true,\"host\":false}")", true, false, true},
      {R"("{}")", true, false, false},
      {R"({"user":true})", false, false, false},  // not the JSON form of a string
      {R"("not json")", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto f = vf::parse_filled(c.text);
    ASSERT_EQ(f.has_value(), c.reads) << c.text;
    // For texts that do not read there is no answer to look into; the two false values in those
    // rows only fill the struct.
    if (f) {
      EXPECT_EQ(f->user, c.user) << c.text;
      EXPECT_EQ(f->pw, c.pw) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvy::vault::test
