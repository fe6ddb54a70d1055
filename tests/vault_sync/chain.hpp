#pragma once
// Key blocks of one vault: the first (version 1, epoch 1), a re-key of it
// (epoch 2), a competing re-key made elsewhere from the same first key, a
// re-key of the second (epoch 3), and a block of an unrelated vault key.
#include "support.hpp"
#include "vault_core/support.hpp"

namespace quorvy::vault_sync::test {

namespace core = vault_core::test;

inline constexpr std::string_view kChainPass = "a long enough passphrase";
inline constexpr std::string_view kChainWords = "zoo zone zero youth young you yellow year yard wrong write wrist";

struct Chain {
    Dek k1 = core::dek_of(10), k2, kb, k3, stranger = core::dek_of(90);
    vault_core::keyblock::VaultKdf b1, b2, bb, b3, unrelated;

    Chain() {
        b1 = core::v1_block(kVaultId, k1, kChainPass, kChainWords);
        auto second = vault_core::rekey::build_rekey(kVaultId, b1, k1, kChainPass, kChainWords, core::kCheap,
                                                     core::fresh_for(20))
                          .value();
        b2 = second.block;
        k2 = second.key;
        auto sibling = vault_core::rekey::build_rekey(kVaultId, b1, k1, kChainPass, kChainWords, core::kCheap,
                                                      core::fresh_for(30, "2024-06-02T00:00:00Z"))
                           .value();
        bb = sibling.block;
        kb = sibling.key;
        auto third = vault_core::rekey::build_rekey(kVaultId, b2, k2, kChainPass, kChainWords, core::kCheap,
                                                    core::fresh_for(40, "2024-07-01T00:00:00Z"))
                         .value();
        b3 = third.block;
        k3 = third.key;
        auto other = core::v1_block(kVaultId, stranger, kChainPass, kChainWords);
        unrelated = vault_core::rekey::build_rekey(kVaultId, other, stranger, kChainPass, kChainWords, core::kCheap,
                                                   core::fresh_for(50))
                        .value()
                        .block;
    }
};

inline Json value_of(const vault_core::keyblock::VaultKdf& block) { return block.to_value().value(); }
inline std::string text_of(const vault_core::keyblock::VaultKdf& block) { return compact(value_of(block)); }

}  // namespace quorvy::vault_sync::test
