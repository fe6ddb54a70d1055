/*
 * Finishes a ceremony the user has approved and gives back the credential JSON for the page. The
 * variant inside the prepared request picks the branch: an assertion is signed and its use stamped
 * in the vault, while a creation is checked against stored items, finished and written to the
 * vault. The clock and entropy classes supply system time and random bytes to the ceremony code.
 */
#include "browser/passkey_sign.hpp"

#include <chrono>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "framework/app_handle.hpp"
#include "vault/lock.hpp"
#include "vault/passkey_authn.hpp"
#include "vault/wiped.hpp"

namespace quorvy::browser::passkey::sign {

namespace {
auto log() { return common::logger("quorvy::browser::passkey"); }
}  // namespace

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t SystemClock::unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::int64_t SystemClock::unix_secs() { return unix_millis() / 1000; }

ceremony::Result<void> OsEntropy::fill(std::span<std::uint8_t> out) {
  if (auto r = common::random_fill(out); !r) return std::unexpected(ceremony::CeremonyError::internal("entropy: " + r.error()));
  return {};
}

ceremony::Result<Json> approve(framework::AppHandle& app, Prepared prepared, const Choice& choice) {
  vault::SharedVault* shared = vault::vault_of(app);
  ceremony::Verdict verdict{choice.item_id, choice.new_item_name, choice.credential_id,
                            choice.acknowledged_replacement, true, ceremony::Surface::prompt};
  SystemClock clock;
  try {
    if (auto* a = std::get_if<std::unique_ptr<ceremony::AssertPrepared>>(&prepared.ceremony)) {
      // Resolved before finish_assert, which takes the prepared ceremony by move; the item and
      // credential ids are still needed afterwards for the stamp.
      auto target = ceremony::assert_target(**a, verdict);
      if (!target) return std::unexpected(target.error());
      auto response = ceremony::finish_assert(std::move(**a), verdict, clock);
      if (!response) return std::unexpected(response.error());
      auto stamped = shared ? vault::passkey_touch_last_used(app, *shared, target->item_id, target->credential_id)
                            : std::expected<void, std::string>(std::unexpected("the vault is not available"));
      // The signature already exists at this point, so a missing vault or failed stamp is only
      // logged and the page still gets its answer.
      if (!stamped) log()->debug("browser passkey: lastUsedAt not stamped: {}", stamped.error());
      return response->to_json();
    }
    auto& c = std::get<std::unique_ptr<ceremony::CreatePrepared>>(prepared.ceremony);
    // Unlike an assertion, a creation cannot go on without the vault, since the new passkey has to
    // be stored.
    if (!shared) return std::unexpected(ceremony::CeremonyError::internal("the vault is not available"));
    vault::VaultReader reader(app, *shared);
    auto items = reader.password_items();
    if (!items) return std::unexpected(items.error());
    // Checked against the items as they are now, because the vault may have changed since the
    // request was prepared.
    if (ceremony::excluded_by(c->exclude_credential_ids, c->rp_id, *items))
      return std::unexpected(ceremony::CeremonyError(ceremony::CeremonyError::Kind::excluded));
    items->clear();
    OsEntropy entropy;
    auto created = ceremony::finish_create(std::move(*c), verdict, entropy, clock);
    if (!created) return std::unexpected(created.error());
    auto item_id = vault::passkey_write_item(app, *shared, *created);
    // Runs before the write result is looked at, so the passkey's texts are wiped whether or not
    // the write succeeded.
    vault::wipe_json_texts(created->passkey);
    if (!item_id) return std::unexpected(item_id.error());
    created->response.item_id = *item_id;
    return created->response.to_json();
  } catch (const std::exception& e) {
    return std::unexpected(ceremony::CeremonyError::internal(e.what()));
  }
}

}  // namespace quorvy::browser::passkey::sign
