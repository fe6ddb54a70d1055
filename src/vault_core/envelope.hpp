#pragma once
// The summary added to an item's row envelope before it is sealed.

#include <nlohmann/json.hpp>

namespace quorvy::vault_core::envelope {

// A new padded object: the envelope's members (less the summary keys and
// "pad"), then the summary of the item's type taken from its data.
nlohmann::ordered_json with_summary(const nlohmann::ordered_json& envelope, const nlohmann::ordered_json& data);

}  // namespace quorvy::vault_core::envelope
