#pragma once
// Content MACs of uploads left open after a conflict, so that they can still
// be completed as a copy: process-wide, at most 256, oldest dropped first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "team_files/crypto.hpp"

namespace quorvy::team_files::transfer::open_macs {

inline constexpr std::size_t kMaxKept = 256;

void keep(std::string_view upload_id, const crypto::Mac& mac);
std::optional<crypto::Mac> take(std::string_view upload_id);

}  // namespace quorvy::team_files::transfer::open_macs
