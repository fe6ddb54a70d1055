#pragma once
// The Argon2id costs of every wrap the vault makes, and when a stored wrap
// counts as weak. The costs follow this machine's calibration; the rule is
// process-wide so that tests can swap in a cheap one.
#include <cstdint>
#include <functional>

#include "vault_core/kdf.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault {

using KdfParams = vault_core::kdf::KdfParams;

struct KdfCostRule {
    // Times derivations on this machine; measured again on every call.
    std::function<KdfParams()> calibrate;
    std::uint32_t memory_kib = 65536;
    std::uint32_t min_time = 3;
    std::uint32_t max_time = 20;
};

// The real rule: the account database's calibration, 64 MiB, 3 to 20 passes.
KdfCostRule default_kdf_cost_rule();
KdfCostRule kdf_cost_rule();
// Replaces the process-wide rule (tests); an empty calibrate restores the real one.
void set_kdf_cost_rule(KdfCostRule rule);

// Memory always the rule's, one lane; passes at the floor when the calibration
// settled below that memory, else the calibrated passes kept within the bounds.
KdfParams wrap_costs(const KdfParams& calibrated, const KdfCostRule& rule);
// One calibration under the current rule.
KdfParams calibrated_wrap_costs();
// Below the rule's memory or its pass floor.
bool is_weak(const vault_core::keyblock::Wrap& wrap, const KdfCostRule& rule);

}  // namespace quorvy::vault
