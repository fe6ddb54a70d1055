#pragma once
// The vault as the passkey authenticator sees it: its logins with their
// passkeys, and the two writes a ceremony makes (a new passkey, a last use).
#include <expected>
#include <string>
#include <string_view>

#include "ceremony/authenticator.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

class VaultReader : public ceremony::VaultRead {
 public:
  VaultReader(framework::AppHandle& app, SharedVault& state) : app_(app), state_(state) {}
  // "vault_locked" while locked; other failures are internal errors.
  ceremony::Result<std::vector<ceremony::VaultItemView>> password_items() override;

 private:
  framework::AppHandle& app_;
  SharedVault& state_;
};

// The data key is held (takes the vault lock briefly).
bool passkey_unlocked(SharedVault& state);
// Stores the new passkey as a record of the chosen login, or of a new login
// made for it, dropping the passkey it replaces; announces the change and
// answers the id of the login that holds it.
ceremony::Result<std::string> passkey_write_item(framework::AppHandle& app, SharedVault& state,
                                                 const ceremony::CreateResult& created);
// Stamps the passkey's last use and re-seals it.
std::expected<void, std::string> passkey_touch_last_used(framework::AppHandle& app, SharedVault& state,
                                                         std::string_view item_id, std::string_view credential_id);

}  // namespace quorvy::vault
