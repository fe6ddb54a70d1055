#pragma once
// The installation's agent skills: the SKILL.md format and its parser, the
// safety warnings, the built-in skills, the skill folders and their commands,
// and the preview and install of skills from public git repositories.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::agent_skills {

using Json = common::json::Json;
using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, std::string>;
using App = framework::AppHandle*;

inline constexpr std::string_view kSkillsFolder = "agent-skills";
inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kMetaFile = ".quorvy-skill.json";
inline constexpr std::string_view kStateFile = ".state.json";
inline constexpr std::string_view kStagingFolder = ".staging";
// Markdown files of a skill, SKILL.md too, are read only when smaller than this.
inline constexpr std::uint64_t kReadBelow = 524288;
inline constexpr std::string_view kSkillFileTooLarge = "Its SKILL.md is too large (512 KB or more).";

// Values an installation may change; read at each use.
struct Settings {
    std::string forge_host = "github.com";    // what "owner/repo" expands to
    std::string share_domain = "share.quorvy.app";  // named by the run-and-share skill
    std::optional<std::string> ca_file;       // extra trust anchors for clones (tests)
    std::uint64_t max_clone_bytes = 512ull * 1024 * 1024;  // received, and again checked out
    std::uint64_t max_clone_entries = 100000;            // files and folders checked out
    unsigned clone_seconds = 300;
};
Settings settings();
void set_settings(Settings s);

namespace skill_md {

struct ParsedSkill {
    std::string name, description, body;
};

bool valid_name(std::string_view name);
std::string slug(std::string_view text);
std::string unquote(std::string_view value);
std::optional<ParsedSkill> parse(std::string_view text, std::string_view folder_name);
// Lines split at "\n", a "\r\n" losing both, no extra line after a final "\n".
std::vector<std::string_view> lines(std::string_view text);

// "Line <n>: <message>", at most one per rule, in rule order.
std::vector<std::string> warnings(std::string_view text);
bool is_script(std::string_view path);

}  // namespace skill_md

namespace install {

struct FileEntry {
    std::string path;  // relative, "/" separated
    std::uint64_t size = 0;
};
inline constexpr std::size_t kWalkLimit = 5001;

bool skip(const Path& path);
// The files of one skill folder, without nested skills or passed-over folders.
std::vector<FileEntry> skill_files(const Path& folder);

struct Found {
    std::string path, name, description;
    std::uint64_t files = 0, bytes = 0, scripts = 0;
    std::vector<std::string> warnings;
    bool too_big = false, large = false;
};
Json to_json(const Found& f);
// Every skill below start (at most five levels), sorted by path relative to root.
std::vector<Found> discover(const Path& root, const Path& start);

// Copies a skill folder to target with its record (.quorvy-skill.json),
// replacing the skill of that name; the old skill keeps its name until the
// new one has it. Errors: kTooBig or the system error text.
Result<void> place(const Path& source, const Path& target, std::string_view record);
// Brings back under its name a skill set aside by a replacement cut short.
void recover(const Path& target);
// The copy being made: "<skill>.installing-<process id>".
inline constexpr std::string_view kInstallingSuffix = ".installing-";
// The steps of a replacement (common::step).
inline constexpr std::string_view kStepSkillCopied = "skill-install.copied";
inline constexpr std::string_view kStepSkillExchanged = "skill-install.exchanged";
inline constexpr std::string_view kStepSkillAside = "skill-install.aside";

}  // namespace install

struct Meta {
    std::string source;
    std::optional<std::string> repo, commit, path;
    std::int64_t installed_at = 0;
};
std::string serialise(const Meta& m);
std::optional<Meta> read_meta(const Path& skill_folder);
std::int64_t now_ms();

struct SkillInfo {
    std::string name, description, source;
    std::optional<std::string> repo, commit;
    bool enabled = true;
    std::uint64_t files = 0;
    std::vector<std::string> warnings;
    bool overrides_bundled = false;
};
Json to_json(const SkillInfo& s);

namespace bundled {
struct Bundled {
    std::string name, description, body, text;
};
const std::vector<Bundled>& all();
const Bundled* get(std::string_view name);
}  // namespace bundled

// The file's bytes when it holds fewer than kReadBelow; kSkillFileTooLarge
// when not, or the system error text. Never reads more than the bound.
Result<std::string> read_bounded(const Path& file);

std::vector<std::string> disabled(const Path& skills_folder);
std::vector<SkillInfo> list_in(const Path& skills_folder);

// Cut at 204800 bytes on a character boundary, with a closing note.
std::string clip(std::string_view text);

// The folder-level bodies of the commands, for a given skills folder.
Result<Json> read_in(const Path& skills_folder, const std::string& name, const std::optional<std::string>& file);
Result<std::string> source_in(const Path& skills_folder, const std::string& name);
Result<std::string> save_in(const Path& skills_folder, const std::string& content,
                            const std::optional<std::string>& previous);
Result<void> set_enabled_in(const Path& skills_folder, const std::string& name, bool enabled);
Result<void> remove_in(const Path& skills_folder, const std::string& name);

// A repository address as the user typed it, made ready to clone.
struct RepoAddress {
    std::string repo;  // https://host/owner/repo
    std::optional<std::string> branch, sub_folder;
};
Result<RepoAddress> parse_source(std::string_view source, std::string_view forge_host);

Result<Json> preview_in(const Path& skills_folder, std::string_view source);
Result<std::vector<std::string>> install_in(const Path& skills_folder, const std::string& token,
                                            const std::vector<std::string>& paths);
void cancel_preview(const std::string& token);

// Commands.
Result<Json> skills_list(App app);
Result<Json> skills_read(App app, const std::string& name, const std::optional<common::LocalPath>& file);
Result<Json> skills_source(App app, const std::string& name);
Result<Json> skills_save(App app, const std::string& content, const std::optional<std::string>& previous);
Result<Json> skills_set_enabled(App app, const std::string& name, bool enabled);
Result<Json> skills_remove(App app, const std::string& name);
Result<Json> skills_preview_git(App app, const std::string& source);
Result<Json> skills_install(App app, const std::string& token, const std::vector<common::LocalPath>& paths);
Result<Json> skills_cancel_preview(App app, const std::string& token);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::agent_skills
