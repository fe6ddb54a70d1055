#pragma once
// Passkeys stored as items of their own ("passkey" records) and the rules
// that move them out of, and back into, their login's data.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::vault_core::passkey_records {

using Json = nlohmann::ordered_json;

// Deterministic UUID (version 8) of a login id and a credential id.
std::string record_id(std::string_view login_id, std::string_view credential_id);

std::expected<void, std::string> validate_record(const Json& record);
std::optional<std::string> login_of(const Json& record);

struct MovePlan {
  std::vector<std::pair<std::string, Json>> records;  // (record id, record data)
  Json login_data;
};

// None when the login holds no passkey that can move.
std::expected<std::optional<MovePlan>, std::string> plan_move(std::string_view login_id, const Json& login_data,
                                                              std::string_view now);

std::expected<Json, std::string> login_with_records(std::string_view login_id, const Json& login_data,
                                                    const std::vector<Json>& records);

std::expected<Json, std::string> merge_record(const Json& local, const Json& remote);

std::expected<Json, std::string> merge_item_data(std::string_view item_type, const Json& local, const Json& remote,
                                                 std::int64_t local_stamp, std::int64_t remote_stamp);

}  // namespace quorvy::vault_core::passkey_records
