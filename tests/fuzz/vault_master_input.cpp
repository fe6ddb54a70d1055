// What the page sends to the master-passphrase commands beyond their typed
// arguments: the account email reduced to its local part, and a passphrase
// with its confirmation checked against the policy after normalisation.
// Input: passphrase NUL confirmation NUL email.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/master.hpp"
#include "vault/master_support.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/words.hpp"

namespace vault = quorvy::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\0');
    const std::string_view passphrase = input.substr(0, first);
    std::string_view confirm = passphrase, email;
    if (first != std::string_view::npos) {
        const std::string_view rest = input.substr(first + 1);
        const auto second = rest.find('\0');
        confirm = rest.substr(0, second);
        if (second != std::string_view::npos) email = rest.substr(second + 1);
    }

    const auto local = vault::email_local_part(email);
    if (local && (local->empty() || local->find('@') != std::string::npos)) std::abort();

    auto checked = vault::master_support::checked_passphrase(passphrase, confirm,
                                                             local ? std::optional<std::string_view>(*local)
                                                                   : std::nullopt);
    if (checked) {
        // What passed is a policy-clean passphrase in its normal form, equal to the confirmation's.
        if (!quorvy::vault_key::validate_passphrase(checked->view(), local)) std::abort();
        auto again = vault::master_support::nfc(confirm);
        if (!again || again->view() != checked->view()) std::abort();
        auto twice = vault::master_support::nfc(checked->view());
        if (!twice || twice->view() != checked->view()) std::abort();
    }
    const auto phrase = quorvy::vault_core::normalize::normalize_phrase(passphrase);
    (void)quorvy::vault_core::words::looks_like_recovery_phrase(phrase.view());
    return 0;
}
