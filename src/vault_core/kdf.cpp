#include "vault_core/kdf.hpp"

#include <argon2.h>

#include "common/json_canonical.hpp"

namespace quorvy::vault_core::kdf {

using keyblock::WrapError;

nlohmann::ordered_json to_json(const KdfParams& params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["m_cost_kib"] = params.m_cost_kib;
  out["t_cost"] = params.t_cost;
  out["p_cost"] = params.p_cost;
  return out;
}

std::expected<KdfParams, std::string> params_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object() || value.size() != 3) return std::unexpected(std::string("kdf params: expected m_cost_kib, t_cost, p_cost"));
  KdfParams out;
  std::uint32_t* fields[] = {&out.m_cost_kib, &out.t_cost, &out.p_cost};
  const char* names[] = {"m_cost_kib", "t_cost", "p_cost"};
  for (int i = 0; i < 3; ++i) {
    const auto it = value.find(names[i]);
    if (it == value.end()) return std::unexpected(std::string("kdf params: missing ") + names[i]);
    const auto n = common::json::as_u64(*it);
    if (!n || *n > UINT32_MAX) return std::unexpected(std::string("kdf params: ") + names[i] + " is not an unsigned 32-bit integer");
    *fields[i] = static_cast<std::uint32_t>(*n);
  }
  return out;
}

std::expected<common::SecretBytes, WrapError> derive_kek(std::span<const std::uint8_t> secret,
                                                         std::span<const std::uint8_t> salt,
                                                         const KdfParams& params) {
  const auto invalid = [](int code) {
    return std::unexpected(WrapError::unsupported(std::string("argon2 params invalid: ") + argon2_error_message(code)));
  };
  if (params.m_cost_kib < 8 || params.m_cost_kib < 8ull * params.p_cost) return invalid(ARGON2_MEMORY_TOO_LITTLE);
  if (params.t_cost < 1) return invalid(ARGON2_TIME_TOO_SMALL);
  if (params.p_cost < 1) return invalid(ARGON2_THREADS_TOO_FEW);
  if (params.p_cost > 16777215u) return invalid(ARGON2_THREADS_TOO_MANY);

  common::SecretBytes out(kKekSize);
  const int rc = argon2id_hash_raw(params.t_cost, params.m_cost_kib, params.p_cost, secret.data(), secret.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    out.wipe();
    return std::unexpected(WrapError::unsupported(std::string("argon2 derive failed: ") + argon2_error_message(rc)));
  }
  return out;
}

}  // namespace quorvy::vault_core::kdf
