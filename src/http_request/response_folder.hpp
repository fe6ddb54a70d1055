#pragma once
// The open account's folder for spooled response bodies.
#include <expected>
#include <filesystem>
#include <string>

#include "framework/app_handle.hpp"

namespace quorvy::http_request {

// temp/responses inside the account folder (not created here).
std::expected<std::filesystem::path, std::string> response_temp_dir(framework::AppHandle& app);

// Writes a body to a new response-<ns>.tmp in the folder (created 0700, the
// file 0600 and exclusively); answers the file's path.
std::expected<std::filesystem::path, std::string> write_response_temp(const std::filesystem::path& folder,
                                                                      std::string_view body);

}  // namespace quorvy::http_request
