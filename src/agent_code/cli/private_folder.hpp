#pragma once
// A folder of the application's local data that only this user may enter:
// agent programs run in it or read their prompts from it, and a prompt may
// hold pasted secrets.
#include <filesystem>
#include <string_view>

#include "agent_code/agent_code.hpp"

namespace quorvy::agent_code {

// <local data>/name, made 0700 when missing and put back to 0700 when it is
// not; refused when it is a link or another user's.
Result<std::filesystem::path> private_folder(const framework::AppHandle& app, std::string_view name);

}  // namespace quorvy::agent_code
