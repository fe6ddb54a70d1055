// Reading, viewing, saving, switching and removing the skills of one skills folder.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "agent_code/worktree/worktree.hpp"
#include "agent_skills/agent_skills.hpp"
#include "agent_skills/removal.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_skills {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSideFilesShown = 150;

std::string no_skill(const std::string& name) { return "No skill named \"" + name + "\"."; }

std::string os_text(const std::error_code& ec) { return ec.message(); }

Result<std::string> read_bytes(const fs::path& file) {
    fs_guard::RegularFileStream in(file);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read failed"));
    return buf.str();
}

std::vector<std::string> side_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : install::skill_files(folder)) {
        if (e.path == kSkillFile || e.path == kMetaFile) continue;
        out.push_back(e.path);
        if (out.size() == kSideFilesShown) break;
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Inner "." components drop out; a root, a leading ".", a ".." or a backslash refuse the path.
std::optional<fs::path> plain_relative(const std::string& file) {
    if (file.find('\\') != std::string::npos) return std::nullopt;
    const fs::path p(file);
    if (p.has_root_path()) return std::nullopt;
    fs::path out;
    bool first = true;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty()) continue;
        if (s == "..") return std::nullopt;
        if (s == ".") {
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        out /= part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// The side file lies in the skill folder once both are made canonical: a link out is no file of the skill.
bool inside_skill(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path target = fs::canonical(file, ec);
    if (ec) return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t) return false;
    return true;
}

}  // namespace

Result<Json> read_in(const Path& skills_folder, const std::string& name, const std::optional<std::string>& file) {
    if (!skill_md::valid_name(name)) return std::unexpected(no_skill(name));
    const fs::path folder = skills_folder / name;
    if (is_regular(folder / kSkillFile)) {
        const auto files = side_files(folder);
        if (file && *file != kSkillFile) {
            const auto rel = plain_relative(*file);
            if (!rel) return std::unexpected(std::string("Name a file of this skill, from its files list."));
            const fs::path target = folder / *rel;
            if (is_regular(target) && target.filename() != kMetaFile && inside_skill(folder, target)) {
                auto bytes = read_bytes(target);
                if (!bytes) return std::unexpected(bytes.error());
                if (!common::is_valid_utf8(*bytes)) return std::unexpected(std::string("That file is not text."));
                Json out = Json::object();
                out["skill"] = name;
                out["file"] = *file;
                out["content"] = clip(*bytes);
                return out;
            }
            return std::unexpected("This skill has no file \"" + *file + "\". Its files: " + joined(files));
        }
        auto text = read_bounded(folder / kSkillFile);
        if (!text) return std::unexpected(text.error());
        if (!common::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        auto parsed = skill_md::parse(*text, name);
        if (!parsed) return std::unexpected(std::string("Its SKILL.md has no front matter."));
        Json out = Json::object();
        out["skill"] = name;
        out["instructions"] = clip(parsed->body);
        out["files"] = files;
        out["skill_dir"] = common::utf8_lossy(folder.string());
        return out;
    }
    const bundled::Bundled* b = bundled::get(name);
    if (!b) return std::unexpected(no_skill(name));
    if (file && *file != kSkillFile) return std::unexpected(std::string("This skill has no other files."));
    Json out = Json::object();
    out["skill"] = name;
    out["instructions"] = b->body;
    out["files"] = Json::array();
    return out;
}

Result<std::string> source_in(const Path& skills_folder, const std::string& name) {
    if (skill_md::valid_name(name)) {
        if (auto text = read_bounded(skills_folder / name / kSkillFile); text && common::is_valid_utf8(*text))
            return *text;
    }
    if (const bundled::Bundled* b = bundled::get(name)) return b->text;
    return std::unexpected(no_skill(name));
}

Result<std::string> save_in(const Path& skills_folder, const std::string& content,
                            const std::optional<std::string>& previous) {
    // A larger one would be saved and then never read.
    if (content.size() >= kReadBelow) return std::unexpected(std::string("A SKILL.md must be smaller than 512 KB."));
    auto parsed = skill_md::parse(content, "");
    if (!parsed)
        return std::unexpected(std::string(
            "Start the file with front matter: ---, name: \xE2\x80\xA6, description: \xE2\x80\xA6, ---"));
    if (common::trim_unicode_space(parsed->description).empty())
        return std::unexpected(std::string("Add a description: it is how the agent knows when to use the skill."));
    const fs::path target = skills_folder / parsed->name;
    std::error_code ec;
    std::lock_guard held(skill_folders_lock());
    if (previous && *previous != parsed->name && skill_md::valid_name(*previous)) {
        if (fs::exists(fs::symlink_status(target, ec)))
            return std::unexpected("A skill named \"" + parsed->name + "\" already exists.");
        const fs::path old = skills_folder / *previous;
        if (fs::is_directory(fs::status(old, ec))) {
            fs::rename(old, target, ec);
            if (ec) return std::unexpected(os_text(ec));
        }
    }
    // Held while it is filled: no listing clears it while it is still empty.
    auto made = make_held_folder(target);
    if (!made) return std::unexpected(made.error());
    if (auto written = write_replacing(target / kSkillFile, content); !written) return std::unexpected(written.error());
    struct stat st {};
    if (::stat((target / kMetaFile).c_str(), &st) != 0) {
        Meta meta{"mine", std::nullopt, std::nullopt, std::nullopt, now_ms()};
        if (auto written = write_replacing(target / kMetaFile, serialise(meta)); !written)
            return std::unexpected(written.error());
    }
    return parsed->name;
}

std::mutex& skill_folders_lock() {
    static std::mutex lock;
    return lock;
}

Result<void> set_enabled_in(const Path& skills_folder, const std::string& name, bool enabled) {
    auto list = disabled(skills_folder);
    std::erase(list, name);
    if (!enabled) list.push_back(name);
    std::error_code ec;
    fs::create_directories(skills_folder, ec);
    if (ec) return std::unexpected(os_text(ec));
    Json state = Json::object();
    state["disabled"] = list;
    // Rewritten through a temporary file, so a crash never leaves half a list.
    return write_replacing(skills_folder / kStateFile, state.dump());
}

Result<void> remove_in(const Path& skills_folder, const std::string& name) {
    if (!skill_md::valid_name(name)) return std::unexpected(std::string("No such skill."));
    const fs::path folder = skills_folder / name;
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)))
        return std::unexpected(std::string("Skills Quorvy ships can be switched off, not removed."));
    // Not while a save of this process fills it; one of another process holds the folder.
    std::lock_guard held(skill_folders_lock());
    // A link at the name is the user's own: it goes, and what it leads to stays.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) return remove_path(folder);
    return remove_skill_folder(folder);
}

}  // namespace quorvy::agent_skills
