// Answers to waiting passkey requests on a table the test fills: what each
// action does to the request, the page's answer and the events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "browser/passkey.hpp"
#include "command/command_table.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/table_app.hpp"

namespace fw = quorvy::framework;
namespace pk = quorvy::browser::passkey;
namespace cer = quorvy::ceremony;
using json = quorvy::common::json::Json;

namespace {

// Runs the passkey commands in a headless app and records the events they emit. The table of
// waiting requests lives outside this struct and is shared by the whole process.
struct App {
  std::unique_ptr<quorvy::testing::TableApp> host;
  fw::App* app = nullptr;
  fw::headless::HeadlessBackend* headless = nullptr;
  // Guards prompts and waiting_events, which the listeners write. A test holds it while it reads
  // them.
  std::mutex mutex;
  std::vector<json> prompts;
  int waiting_events = 0;

  // The listeners capture this, so the object has to stay at one address for as long as the app
  // can emit events.
  App() {
    host = std::make_unique<quorvy::testing::TableApp>(
        "Passkeys", [](quorvy::command::CommandTable& table) { pk::register_commands(table); });
    app = &host->app();
    headless = &host->headless();
    app->listen(std::string(pk::kRequestEvent), [this](const json& p) {
      std::lock_guard l(mutex);
      prompts.push_back(p);
    });
    app->listen(std::string(pk::kWaitingEvent), [this](const json&) {
      std::lock_guard l(mutex);
      ++waiting_events;
    });
  }
  // The app goes first, while the members its listeners write to are still alive. Clearing the
  // table afterwards keeps one test's requests from showing up in the next, since the entries
  // outlive the app.
  ~App() {
    host.reset();
    auto lock = pk::pending_lock();
    pk::pending_entries().clear();
  }
  // Blocks until the command has answered, so a test can look at the table right after it.
  fw::headless::Answer respond(std::uint64_t id, json answer) {
    return headless->invoke(*app, "browser_passkey_respond", {{"id", id}, {"answer", answer}}).get();
  }
};

// Builds a request without a prepared result, the state of one that arrived while the vault was
// locked. Tests add prepared or conditional themselves.
pk::Pending request(std::string kind) {
  pk::Pending p;
  p.label = "quorvy-browser-77";  // a tab that is not open: answers are dropped
  p.origin = "https://shop.example.com";
  p.kind = kind;
  p.request = {{"rpId", "shop.example.com"}, {"challengeB64u", "AAAAAAAAAAAAAAAAAAAAAA"},
               {"user", {{"idB64u", "AQID"}, {"name", "ann"}}}};
  p.seq = 3;
  return p;
}

// Puts a request straight into the table, replacing one with the same id. The lock ends with the
// function, before the test sends an answer.
void fill(std::uint64_t id, pk::Pending p) {
  auto lock = pk::pending_lock();
  pk::pending_entries().insert_or_assign(id, std::move(p));
}

bool waiting(std::uint64_t id) {
  auto lock = pk::pending_lock();
  return pk::pending_entries().contains(id);
}

// A prepared assertion over one fresh key, as the authenticator makes it.
cer::AssertPrepared prepared_assertion() {
  // Fixed time and fixed bytes in place of real clocks and randomness keep the result the same
  // from run to run.
  struct Clock : cer::Clock {
    std::int64_t unix_secs() override { return 1; }
    std::int64_t unix_millis() override { return 1000; }
  } clock;
  struct Entropy : cer::Entropy {
    cer::Result<void> fill(std::span<std::uint8_t> out) override {
      for (auto& b : out) b = 7;
      return {};
    }
  } entropy;
  // A vault without items, so the registration below meets no earlier credential.
  struct Empty : cer::VaultRead {
    cer::Result<std::vector<cer::VaultItemView>> password_items() override { return std::vector<cer::VaultItemView>{}; }
  } empty;
  cer::CreateRequest c;
  c.origin = "https://shop.example.com";
  c.rp_id = "shop.example.com";
  c.challenge.assign(16, 1);
  c.user_id = {1};
  // Runs a whole registration to get a credential id and private key that belong together; the
  // assertion built below then reuses both.
  auto made = cer::finish_create(*cer::prepare_create(c, empty, clock, false, 1),
                                 cer::Verdict{{}, std::string("Shop"), {}, {}, true}, entropy, clock);
  cer::AssertPrepared p;
  p.origin = c.origin;
  p.rp_id = c.rp_id;
  // Filled with 2 where the registration used 1, so the two challenges differ.
  p.challenge.assign(16, 2);
  p.credentials.push_back({"item", made->passkey["credentialId"], {},
                           quorvy::common::SecretBytes(std::string_view(made->passkey["privateKey"].get_ref<const std::string&>()))});
  return p;
}

}  // namespace

TEST(PasskeyRespond, EmptyTableAndUnknownIds) {
  App t;
  auto r = t.respond(5, {{"action", "deny"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "That request is no longer waiting.");
  auto w = t.headless->invoke(*t.app, "browser_passkey_waiting", json::object()).get();
  EXPECT_TRUE(w.ok);
  // With nothing waiting the command still succeeds and returns an empty array, not null.
  EXPECT_EQ(w.value, json::array());
  EXPECT_FALSE(t.respond(5, {{"itemId", "x"}}).ok);  // no action: the argument does not read
}

TEST(PasskeyRespond, EachActionAndWhatItKeeps) {
  App t;
  // kept tells whether the request is still in the table after the answer. A settled request
  // leaves it; an unknown action or a locked vault leaves it there, so the user can answer again.
  struct Case {
    const char* action;
    bool ok;
    const char* error;
    bool kept;
  } cases[] = {
      {"deny", true, "", false},
      {"native", true, "", false},
      {"Approve", false, "unknown answer Approve", true},
      {"approve", false, "vault_locked", true},  // prepared while locked
  };
  // Incremented before use, so the cases get ids 11 to 14, and 11 is the denied one that is
  // answered again at the end.
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    fill(++id, request("get"));
    auto r = t.respond(id, {{"action", c.action}, {"itemId", nullptr}});
    EXPECT_EQ(r.ok, c.ok) << c.action;
    if (!c.ok) {
      EXPECT_EQ(r.value, c.error) << c.action;
    }
    EXPECT_EQ(waiting(id), c.kept) << c.action;
  }
  // A second answer for a request already consumed finds nothing.
  EXPECT_EQ(t.respond(11, {{"action", "deny"}}).value, "That request is no longer waiting.");
}

TEST(PasskeyRespond, RetryWhileLockedPromptsAgainAndKeepsTheRequest) {
  App t;
  fill(20, request("create"));
  auto get = request("get");
  // Without rpId and user this request shows what the prompt falls back to: the origin's host and
  // an empty user name.
  get.request.erase("rpId");
  get.request.erase("user");
  fill(21, std::move(get));
  EXPECT_TRUE(t.respond(20, {{"action", "retry"}}).ok);
  EXPECT_TRUE(t.respond(21, {{"action", "retry"}}).ok);
  EXPECT_TRUE(waiting(20));
  EXPECT_TRUE(waiting(21));
  std::lock_guard l(t.mutex);
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(t.prompts.size(), 2u);
  EXPECT_EQ(t.prompts[0], (json{{"id", 20}, {"kind", "create"}, {"origin", "https://shop.example.com"},
                                {"host", "shop.example.com"}, {"locked", true}, {"rpId", "shop.example.com"},
                                {"userName", "ann"}}));
  EXPECT_EQ(t.prompts[1]["rpId"], "shop.example.com");  // the host when the payload has none
  EXPECT_EQ(t.prompts[1]["userName"], "");
}

TEST(PasskeyRespond, ApprovingAPreparedAssertion) {
  App t;
  auto p = request("get");
  p.conditional = true;
  // With the assertion already prepared, approving works here, where the same action on an
  // unprepared request ends in vault_locked.
  p.prepared = pk::sign::Prepared::assert_(prepared_assertion());
  fill(30, std::move(p));
  auto wrong = request("get");
  wrong.prepared = pk::sign::Prepared::assert_(prepared_assertion());
  fill(31, std::move(wrong));

  EXPECT_TRUE(t.respond(30, {{"action", "approve"}}).ok);  // the only credential
  EXPECT_FALSE(waiting(30));
  // A credential id that matches nothing uses the request up: it fails with not_found and leaves
  // the table, unlike the vault_locked case, which keeps its entry.
  auto r = t.respond(31, {{"action", "approve"}, {"credentialId", "nope"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "not_found");
  EXPECT_FALSE(waiting(31));
  std::lock_guard l(t.mutex);
  EXPECT_EQ(t.waiting_events, 1);  // only the conditional request refreshes the list
}

TEST(PasskeyRespond, RecordsAndErrorNames) {
  // The empty braces are absent optionals. In the record an absent user or passkey name becomes
  // null, but the absent user name inside replaces becomes an empty string.
  cer::Candidate c{"i", "Shop", {}, "cred", {}, cer::Replaces{"old", std::string("Old key"), {}}, 150, true};
  auto j = pk::candidate(c);
  EXPECT_EQ(j.dump(),
            R"({"itemId":"i","itemName":"Shop","userName":null,"credentialId":"cred","passkeyName":null,"score":150,)"
            R"("preselect":true,"replaces":{"credentialId":"old","passkeyName":"Old key","userName":""}})");
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"invalid_input", "TypeError"},          {"rpid_not_allowed", "SecurityError"},
               {"cross_origin_refused", "SecurityError"}, {"unsupported_algorithm", "NotSupportedError"},
               {"excluded", "InvalidStateError"},       {"user_denied", "NotAllowedError"},
               {"vault_locked", "NotAllowedError"},     {"internal_error", "NotAllowedError"}};
  // Several codes share a DOM name: a locked vault and an internal error reach the page as the
  // same NotAllowedError as a user's refusal, so the page can't tell them apart.
  for (const auto& c : cases) EXPECT_EQ(pk::dom_error_name(c.code), c.name) << c.code;
}
