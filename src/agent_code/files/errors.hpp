/*
 * Holds only string constants, which the tools copy into the error side of their results.
 */
#pragma once
// The agent-facing failure codes shared by every agent file tool.
#include <string_view>

namespace quorvy::agent_code {

inline constexpr std::string_view kUnknownProjectFolder = "unknown_project_folder";
inline constexpr std::string_view kProjectFolderMissing = "project_folder_missing";
// Also compared by value: edit.cpp and file_index.cpp test errors against it to pass this refusal
// on unchanged, so it must reach them without a prefix.
inline constexpr std::string_view kPathOutsideProject = "path_outside_project";
inline constexpr std::string_view kPathDenied = "path_denied";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNotAFolder = "not_a_folder";
inline constexpr std::string_view kEmptyQuery = "empty_query";
inline constexpr std::string_view kNotAFile = "not_a_file";
inline constexpr std::string_view kFileTooLarge = "file_too_large";
inline constexpr std::string_view kNotText = "not_text";

}  // namespace quorvy::agent_code
