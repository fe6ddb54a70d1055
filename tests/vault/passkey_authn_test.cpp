// The authenticator's view of a real vault, unlocked through its commands: a
// new passkey stored into a new login and into a chosen one (replacing the
// relying party's old one), read back, used to sign and stamped.
#include "ceremony/authenticator.hpp"
#include "master_support.hpp"
#include "vault/passkey_authn.hpp"

namespace quorvy::vault::test {
namespace {

// Takes one vault through the whole life of a site's passkey: created, stored in a new login, read
// back, used to sign, replaced, and refused once the vault is locked. SetUp leaves the vault
// unlocked, create() runs both halves of the ceremony for one fixed site and user, and the test
// hands the result to passkey_write_item. Time stands still while the key material is random, so
// two registrations differ only in their credentials and their verdict. The lock comes last
// because the steps before it need the key.
struct Clock : ceremony::Clock {
  std::int64_t unix_secs() override { return 1'700'000'000; }
  std::int64_t unix_millis() override { return 1'700'000'000'000; }
};
// The ceremony functions expect their own error type, so a failed random fill is wrapped as an
// internal error rather than passed on as it is.
struct Entropy : ceremony::Entropy {
  ceremony::Result<void> fill(std::span<std::uint8_t> out) override {
    if (auto r = common::random_fill(out); !r) return std::unexpected(ceremony::CeremonyError::internal(r.error()));
    return {};
  }
};

class PasskeyAuthnTest : public MasterApp {
 protected:
  void SetUp() override {
    MasterApp::SetUp();
    bootstrap();
    unlock_with(kPass);
  }
  // The request is the same on each call, so the verdict alone decides whether the passkey goes
  // into a new login or an existing one.
  ceremony::CreateResult create(VaultReader& reader, const ceremony::Verdict& verdict) {
    ceremony::CreateRequest r;
    r.origin = "https://shop.example.com";
    r.rp_id = "shop.example.com";
    r.rp_name = "Shop";
    r.challenge.assign(32, 3);
    r.user_id = {9, 9};
    r.user_name = "ann";
    auto p = ceremony::prepare_create(r, reader, clock, false, 1);
    EXPECT_TRUE(p) << p.error().code();
    auto made = ceremony::finish_create(std::move(*p), verdict, entropy, clock);
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }
  // Rows marked deleted are left out, so a replaced passkey does not add to the count even if its
  // row stays behind.
  std::int64_t live_records() {
    return count("SELECT COUNT(*) FROM vault_items WHERE item_type = 'passkey' AND deleted = 0");
  }
  Clock clock;
  Entropy entropy;
};

TEST_F(PasskeyAuthnTest, StoresReadsSignsAndReplaces) {
  VaultReader reader(handle(), shared());
  EXPECT_TRUE(passkey_unlocked(shared()));
  auto first = create(reader, ceremony::Verdict{{}, std::string("Shop login"), {}, {}, true});
  auto login = passkey_write_item(handle(), shared(), first);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(live_records(), 1);

  auto items = reader.password_items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // This refers into items, which is assigned again after the replacement, so it must not be used
  // past that point.
  const auto& item = (*items)[0];
  EXPECT_EQ(item.id, *login);
  EXPECT_EQ(item.name, "Shop login");
  EXPECT_EQ(item.url_host, "shop.example.com");
  ASSERT_EQ(item.passkeys.size(), 1u);
  EXPECT_EQ(item.passkeys[0].credential_id, first.response.credential_id);

  ceremony::AssertRequest a;
  a.origin = "https://shop.example.com";
  a.rp_id = "shop.example.com";
  a.challenge.assign(32, 4);
  auto prepared = ceremony::prepare_assert(a, reader, clock, false, 2);
  ASSERT_TRUE(prepared) << prepared.error().code();
  auto signed_ = ceremony::finish_assert(std::move(*prepared), ceremony::Verdict{{}, {}, {}, {}, true}, clock);
  ASSERT_TRUE(signed_) << signed_.error().message();
  auto touched = passkey_touch_last_used(handle(), shared(), *login, first.response.credential_id);
  ASSERT_TRUE(touched) << touched.error();
  // A credential id the login does not hold is an error, not a silent success.
  EXPECT_FALSE(passkey_touch_last_used(handle(), shared(), *login, "not-a-key"));

  // Registering again into the same login replaces its passkey for the site,
  // once the user acknowledged it.
  auto again = create(reader, ceremony::Verdict{*login, {}, {}, first.response.credential_id, true});
  auto same = passkey_write_item(handle(), shared(), again);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *login);
  EXPECT_EQ(live_records(), 1);
  items = reader.password_items();
  ASSERT_EQ((*items)[0].passkeys.size(), 1u);
  EXPECT_EQ((*items)[0].passkeys[0].credential_id, again.response.credential_id);
  // The new credential is found and the replaced one is not, so a site listing only the old id can
  // register again.
  EXPECT_TRUE(ceremony::excluded_by({again.response.credential_id}, "shop.example.com", *items));
  EXPECT_FALSE(ceremony::excluded_by({first.response.credential_id}, "shop.example.com", *items));

  ok("vault_lock");
  EXPECT_FALSE(passkey_unlocked(shared()));
  // The reader was made while the vault was open; asking it again shows that it goes by the
  // present lock state.
  auto locked = reader.password_items();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), "vault_locked");
  auto refused = passkey_write_item(handle(), shared(), again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "vault_locked");
}

}  // namespace
}  // namespace quorvy::vault::test
