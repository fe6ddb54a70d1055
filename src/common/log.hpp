#pragma once
// Levelled logging with the module path as logger name; the text carries the
// area prefix ("sync: ...", "vault-sync: ..."). No sink is installed by default
// beyond standard error, and only when QUORVY_LOG is set.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorvy::common {

std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

}  // namespace quorvy::common
