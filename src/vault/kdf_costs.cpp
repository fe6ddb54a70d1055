/*
 * Turns a calibration of this machine into wrap costs and judges stored wraps by the same rule,
 * which lives in one mutex-guarded static and is copied out, so that calibrating runs without the
 * lock held.
 */
#include "vault/kdf_costs.hpp"

#include <algorithm>
#include <mutex>

#include "sync/db/crypto.hpp"

namespace quorvy::vault {
namespace {

std::mutex rule_mutex;

KdfCostRule& current_rule() {
    static KdfCostRule rule = default_kdf_cost_rule();
    return rule;
}

}  // namespace

KdfCostRule default_kdf_cost_rule() {
    KdfCostRule rule;
    rule.calibrate = [] { return sync::crypto::calibrate_kdf_params(); };
    return rule;
}

KdfCostRule kdf_cost_rule() {
    std::lock_guard lock(rule_mutex);
    return current_rule();
}

void set_kdf_cost_rule(KdfCostRule rule) {
    std::lock_guard lock(rule_mutex);
    current_rule() = rule.calibrate ? std::move(rule) : default_kdf_cost_rule();
}

KdfParams wrap_costs(const KdfParams& calibrated, const KdfCostRule& rule) {
    // With the default rule, a calibration of 32768 KiB and 9 passes gives 65536 KiB and 3 passes;
    // one of 65536 KiB and 30 passes gives 20.
    const std::uint32_t time = calibrated.m_cost_kib < rule.memory_kib
                                   ? rule.min_time
                                   : std::clamp(calibrated.t_cost, rule.min_time, rule.max_time);
    return KdfParams{rule.memory_kib, time, 1};
}

KdfParams calibrated_wrap_costs() {
    const KdfCostRule rule = kdf_cost_rule();
    return wrap_costs(rule.calibrate(), rule);
}

bool is_weak(const vault_core::keyblock::Wrap& wrap, const KdfCostRule& rule) {
    return wrap.m_cost_kib < rule.memory_kib || wrap.t_cost < rule.min_time;
}

}  // namespace quorvy::vault
