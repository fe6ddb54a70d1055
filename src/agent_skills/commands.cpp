// The skill commands: each finds the skills folder under the installation's
// data folder, then runs the folder-level body.
#include "agent_code/agent_code.hpp"
#include "agent_skills/agent_skills.hpp"
#include "app_files/app_files.hpp"
#include "command/command_table.hpp"
#include "common/local_path.hpp"

namespace quorvy::agent_skills {
namespace {

// Connects the skill commands to the bodies that work on a given skills folder. Every command but
// the cancel one first resolves that folder here and returns the error unchanged if it cannot. It
// then calls its folder-level function and turns the outcome into JSON. Preview and install pass
// that work to agent_code::blocking, and register_commands binds the functions to the names
// callers use.
Result<Path> skills_folder(App app) {
    auto global = app_files::app_global_dir(*app);
    if (!global) return std::unexpected(global.error());
    return *global / kSkillsFolder;
}

}  // namespace

Result<Json> skills_list(App app) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    // Starting from an array makes an installation without skills answer with [] rather than null.
    Json out = Json::array();
    for (const auto& s : list_in(*folder)) out.push_back(to_json(s));
    return out;
}

Result<Json> skills_read(App app, const std::string& name, const std::optional<common::LocalPath>& file) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    return read_in(*folder, name, file);
}

Result<Json> skills_source(App app, const std::string& name) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    auto text = source_in(*folder, name);
    if (!text) return std::unexpected(text.error());
    return Json(*text);
}

Result<Json> skills_save(App app, const std::string& content, const std::optional<std::string>& previous) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    auto name = save_in(*folder, content, previous);
    if (!name) return std::unexpected(name.error());
    // Returns the name that save_in reports, so the caller learns it without parsing the content.
    return Json(*name);
}

Result<Json> skills_set_enabled(App app, const std::string& name, bool enabled) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    auto done = set_enabled_in(*folder, name, enabled);
    if (!done) return std::unexpected(done.error());
    // Success has no value to report, so the answer is null; a failure travels as the error text
    // instead.
    return nullptr;
}

Result<Json> skills_remove(App app, const std::string& name) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    auto done = remove_in(*folder, name);
    if (!done) return std::unexpected(done.error());
    return nullptr;
}

Result<Json> skills_preview_git(App app, const std::string& source) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    // The lambda holds its own copies of the folder and the source, so it does not depend on this
    // function's locals or on the caller's string.
    return agent_code::blocking(app, [folder = *folder, source] { return preview_in(folder, source); });
}

Result<Json> skills_install(App app, const std::string& token, const std::vector<common::LocalPath>& paths) {
    auto folder = skills_folder(app);
    if (!folder) return std::unexpected(folder.error());
    // The return type is spelled out because the two returns have different types, an unexpected
    // error and a Json, from which none could be deduced.
    return agent_code::blocking(app, [folder = *folder, token, paths]() -> Result<Json> {
        // The paths arrive as LocalPath values and are converted to plain strings, the form
        // install_in takes.
        auto names = install_in(folder, token, std::vector<std::string>(paths.begin(), paths.end()));
        if (!names) return std::unexpected(names.error());
        return Json(*names);
    });
}

// The app parameter is unused but keeps the signature in line with the "app" entry bound below.
// cancel_preview reports nothing back, so the answer is null whatever the token was.
Result<Json> skills_cancel_preview(App, const std::string& token) {
    cancel_preview(token);
    return nullptr;
}

// The names in braces follow the order of each function's parameters. They are plain strings, so
// the compiler will not notice two swapped, such as "content" and "previous"; change them together
// with the signature.
void register_commands(command::CommandTable& table) {
    table.bind_fn("skills_list", &skills_list, {"app"});
    table.bind_fn("skills_read", &skills_read, {"app", "name", "file"});
    table.bind_fn("skills_source", &skills_source, {"app", "name"});
    table.bind_fn("skills_save", &skills_save, {"app", "content", "previous"});
    table.bind_fn("skills_set_enabled", &skills_set_enabled, {"app", "name", "enabled"});
    table.bind_fn("skills_remove", &skills_remove, {"app", "name"});
    table.bind_fn("skills_preview_git", &skills_preview_git, {"app", "source"});
    table.bind_fn("skills_install", &skills_install, {"app", "token", "paths"});
    table.bind_fn("skills_cancel_preview", &skills_cancel_preview, {"app", "token"});
}

}  // namespace quorvy::agent_skills
