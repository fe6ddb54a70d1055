// The files of one skill folder: regular files only, never through a link,
// passing over tool folders and nested skills, at most 5001 entries.
#include "agent_skills/agent_skills.hpp"
#include "common/text.hpp"

namespace quorvy::agent_skills::install {
namespace {

namespace fs = std::filesystem;

// A folder holding its own SKILL.md (a link to a regular file counts) is a skill of its own.
bool holds_skill(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(folder / kSkillFile, ec));
}

std::string relative_text(const std::string& prefix, const fs::path& name) {
    std::string text = common::utf8_lossy(name.string());
    for (char& c : text)
        if (c == '\\') c = '/';
    return prefix.empty() ? text : prefix + "/" + text;
}

void walk(const fs::path& folder, const std::string& prefix, std::vector<FileEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && out.size() < kWalkLimit; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code kind_ec;
        const fs::file_status st = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(st)) {
            if (skip(p) || holds_skill(p)) continue;
            walk(p, relative_text(prefix, p.filename()), out);
        } else if (fs::is_regular_file(st)) {
            std::error_code size_ec;
            const auto size = it->file_size(size_ec);
            out.push_back({relative_text(prefix, p.filename()), size_ec ? 0 : static_cast<std::uint64_t>(size)});
        }
    }
}

}  // namespace

bool skip(const Path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !common::is_valid_utf8(name)) return false;
    return name == ".git" || name == "dist" || name == ".github" || name == "node_modules";
}

std::vector<FileEntry> skill_files(const Path& folder) {
    std::vector<FileEntry> out;
    walk(folder, "", out);
    return out;
}

}  // namespace quorvy::agent_skills::install
