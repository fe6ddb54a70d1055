#pragma once
// Launch at login: a desktop entry in ~/.config/autostart that starts the
// program with "--autostart", and what the program reads of it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace quorvy::autostart {

inline constexpr std::string_view kLoginArgument = "--autostart";

// The launch-at-login plug-in "autostart"; its entry starts the program with
// exactly "--autostart".
framework::Plugin plugin();

// True when this process was started at login: one of its arguments after
// the program path is exactly "--autostart". The first form reads the
// process's own arguments; the second takes them with the program path first.
bool launched_at_login();
bool launched_at_login(const std::vector<std::string>& argv);
// The same for the application's arguments (those after the program path).
bool launched_at_login(const framework::AppHandle& app);

// True when the entry exists; false when not or unreadable.
bool effective(framework::AppHandle& app);
// Adds or removes the entry; answers the state read afterwards.
std::expected<bool, std::string> set_launch_at_login(framework::AppHandle& app, bool enabled);

// ---- the entry file ----
// ~/.config/autostart/Quorvy.desktop under the given home folder.
std::filesystem::path entry_path(const std::filesystem::path& home, std::string_view product_name);
// The file's text: eight lines, no line feed after the last.
std::string entry_text(std::string_view product_name, const std::filesystem::path& program,
                       const std::vector<std::string>& args);
// One argument of an Exec key, quoted where the Desktop Entry rules ask for it.
std::string exec_quote(std::string_view argument);
// The arguments an Exec value stands for (the reverse of the quoting).
std::expected<std::vector<std::string>, std::string> exec_split(std::string_view value);
// The AppImage file when running from one, else the running executable.
std::filesystem::path program_path();

std::expected<bool, std::string> entry_exists(const std::filesystem::path& file);
std::expected<void, std::string> add_entry(const std::filesystem::path& file, const std::string& text);
std::expected<void, std::string> remove_entry(const std::filesystem::path& file);
// Removes what a write of the entry cut short left beside it (at start);
// answers the names removed.
std::vector<std::string> sweep_entry_leftovers(const std::filesystem::path& file);

}  // namespace quorvy::autostart
