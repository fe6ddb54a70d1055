#include "framework/framework.hpp"
#include "sync/engine/neighbours.hpp"
#include "vault/passkey_store.hpp"
#include "vault/vault.hpp"

namespace quorvy::vault {

void start_lock_services(framework::AppHandle& app) {
    app.manage(sync::neighbours::VaultLockHook{[](framework::AppHandle& a) { return vault_lock(a); }});
    passkey_store::install(app);
    spawn_lock_sweeper(app);
    platform_lock::install(app, app);
}

}  // namespace quorvy::vault
