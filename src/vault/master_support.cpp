/*
 * Turns passphrases typed by the user into normalised secret bytes, and supplies small helpers for
 * timing, phrase joining and e-mail parsing. The passphrase path runs through nfc for both the
 * passphrase and its confirmation before the policy check and the comparison see them. The
 * functions share no state, and failures come back as text in the expected value.
 */
#include "vault/master_support.hpp"

#include <algorithm>

#include "vault/master.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/vault_key.hpp"

namespace quorvy::vault::master_support {

using Err = std::unexpected<std::string>;

std::expected<common::SecretBytes, std::string> nfc(std::string_view text) {
    auto normalized = vault_core::normalize::normalize_for("nfc", text);
    if (!normalized) return Err(normalized.error().text());
    return std::move(*normalized);
}

std::expected<common::SecretBytes, std::string> checked_passphrase(std::string_view passphrase,
                                                                   std::string_view confirm,
                                                                   std::optional<std::string_view> local_part) {
    auto pass = nfc(passphrase);
    if (!pass) return Err(pass.error());
    auto again = nfc(confirm);
    if (!again) return Err(again.error());
    // The policy runs before the comparison, so a weak passphrase with a wrong confirmation
    // reports the policy error.
    if (auto ok = vault_key::validate_passphrase(pass->view(), local_part); !ok) return Err(ok.error());
    if (!common::ct_equal(pass->view(), again->view())) return Err(std::string(kPassphraseMismatch));
    return std::move(*pass);
}

std::uint32_t kdf_ms_since(std::chrono::steady_clock::time_point start) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // 1000 ms gives 250; 3 ms divides to 0 and is raised to 1. The upper bound keeps the cast to
    // 32 bits from wrapping.
    const std::int64_t quarter = std::clamp<std::int64_t>(ms / 4, 1, 0xFFFFFFFFll);
    return static_cast<std::uint32_t>(quarter);
}

common::SecretBytes joined_phrase(const std::vector<std::string>& words) {
    std::size_t size = 0;
    for (const auto& w : words) size += w.size() + 1;
    // The loop counts one separator per word, one too many: "ab" and "cde" give 3 + 4 = 7, so 6
    // bytes. An empty list must skip the subtraction, which would wrap.
    common::SecretBytes out(size ? size - 1 : 0);
    std::size_t at = 0;
    for (const auto& w : words) {
        if (at) out.data()[at++] = ' ';
        std::copy(w.begin(), w.end(), out.data() + at);
        at += w.size();
    }
    return out;
}

}  // namespace quorvy::vault::master_support

namespace quorvy::vault {

std::optional<std::string> email_local_part(std::optional<std::string_view> email) {
    if (!email) return std::nullopt;
    const std::string trimmed = vault_core::normalize::trim_white_space(*email);
    const auto at = trimmed.find('@');
    if (at == std::string::npos) return std::nullopt;
    std::string local = vault_core::normalize::trim_white_space(std::string_view(trimmed).substr(0, at));
    if (local.empty()) return std::nullopt;
    return local;
}

}  // namespace quorvy::vault
