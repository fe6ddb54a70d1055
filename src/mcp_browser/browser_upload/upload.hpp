#pragma once
// The browser_upload_file tool: one local file into a file upload of the
// caller's page, after the file checks and the user's answer.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::fs_guard {
class ReadFile;
}

namespace quorvy::mcp::browser_upload {

using Json = common::json::Json;
using native::NativeError;

inline constexpr std::string_view kNotSupported = "Uploading a file from the Browser works on Windows for now.";

// The tool body: the result object or the refusal.
std::expected<Json, NativeError> upload(framework::AppHandle& app, const Json& args);

// The page script that finds the file input for the ref and marks it with
// the token in "data-quorvy-upload".
std::string mark_script(std::string_view ref, std::string_view token);

// The refusal for a marking answer without "ok" true, by its "reason".
NativeError mark_refusal(const Json& answer);

// Puts the file, opened and checked before the user was asked, into the input
// marked with the token. This web view offers no way to do so: always
// "not_supported".
std::expected<void, NativeError> set_files(const std::string& token, const fs_guard::ReadFile& file);

}  // namespace quorvy::mcp::browser_upload
