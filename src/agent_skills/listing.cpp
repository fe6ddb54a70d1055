// The skill folders as the front end sees them: install records, the
// switched-off list and the listing beside the built-in skills.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "agent_skills/agent_skills.hpp"
#include "agent_skills/removal.hpp"
#include "common/atomic_write.hpp"
#include "common/held_file.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_skills {
namespace {

namespace fs = std::filesystem;

// Guards current_settings. Both accessors below take it, and no other code here touches the value
// directly.
std::mutex settings_mutex;
Settings current_settings;

std::optional<std::string> read_text(const fs::path& file) {
    // At most 16 MiB: a skill's meta or the skills' state, records of a few lines.
    fs_guard::RegularFileStream in(file, std::uint64_t{16} << 20);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    // An empty file inserts nothing and sets failbit on buf alone, so the result is then an empty
    // string and not nullopt.
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
}

}  // namespace

Result<std::string> read_bounded(const Path& file) {
    // The bound is exclusive: a file of exactly kReadBelow bytes is refused. EFBIG gets the
    // message about size, other codes get the system's text, and a failure that carries code 0 is
    // reported as ENOENT.
    auto bytes = fs_guard::read_regular_file(file, kReadBelow - 1);
    if (bytes) return std::move(*bytes);
    if (bytes.error().code == EFBIG) return std::unexpected(std::string(kSkillFileTooLarge));
    return std::unexpected(std::error_code(bytes.error().code ? bytes.error().code : ENOENT, std::generic_category()).message());
}

// Hands out a copy made under the lock, so a caller such as clone() keeps one consistent set for
// its whole run even if set_settings() is called meanwhile.
Settings settings() {
    std::lock_guard held(settings_mutex);
    return current_settings;
}

void set_settings(Settings s) {
    std::lock_guard held(settings_mutex);
    current_settings = std::move(s);
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is recorded as 0.
    return ms < 0 ? 0 : ms;
}

std::string serialise(const Meta& m) {
    Json j = Json::object();
    j["source"] = m.source;
    // An absent value leaves its key out altogether, which read_meta() turns back into nullopt.
    if (m.repo) j["repo"] = *m.repo;
    if (m.commit) j["commit"] = *m.commit;
    if (m.path) j["path"] = *m.path;
    j["installedAt"] = m.installed_at;
    return j.dump();
}

std::optional<Meta> read_meta(const Path& skill_folder) {
    auto text = read_text(skill_folder / kMetaFile);
    if (!text) return std::nullopt;
    // With exceptions off, broken JSON comes back as a discarded value, which is_object() below
    // rejects. The contains() test has to come before j["source"], since indexing a const object
    // by a missing key is undefined.
    const Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("source") || !j["source"].is_string()) return std::nullopt;
    Meta m;
    m.source = j["source"].get<std::string>();
    // A key of the wrong type counts as absent, so one odd field does not cost the whole record;
    // only source is required.
    auto opt = [&](const char* key) -> std::optional<std::string> {
        if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    };
    m.repo = opt("repo");
    m.commit = opt("commit");
    m.path = opt("path");
    if (auto it = j.find("installedAt"); it != j.end() && it->is_number_integer()) m.installed_at = it->get<std::int64_t>();
    return m;
}

Json to_json(const SkillInfo& s) {
    Json j = Json::object();
    j["name"] = s.name;
    j["description"] = s.description;
    j["source"] = s.source;
    if (s.repo) j["repo"] = *s.repo;
    if (s.commit) j["commit"] = *s.commit;
    j["enabled"] = s.enabled;
    j["files"] = s.files;
    j["warnings"] = s.warnings;
    j["overridesBundled"] = s.overrides_bundled;
    return j;
}

// The names switched off in the state file. A missing, unreadable or malformed file gives an empty
// list, which leaves every skill enabled, and entries that are not strings are passed over.
std::vector<std::string> disabled(const Path& skills_folder) {
    std::vector<std::string> out;
    auto text = read_text(skills_folder / kStateFile);
    if (!text) return out;
    const Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return out;
    auto it = j.find("disabled");
    if (it == j.end() || !it->is_array()) return out;
    for (const Json& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::vector<SkillInfo> list_in(const Path& skills_folder) {
    const std::vector<std::string> off = disabled(skills_folder);
    auto enabled = [&](const std::string& name) { return std::find(off.begin(), off.end(), name) == off.end(); };
    std::vector<SkillInfo> out;
    std::error_code ec;
    // A replacement cut short may have left an old skill set aside under another name.
    const int folder_fd = ::open(skills_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The first pass repairs and clears up before the second one lists, so a skill that gets its
    // name back here already shows in this listing.
    for (fs::directory_iterator aside(skills_folder, ec), end; !ec && aside != end; aside.increment(ec)) {
        const std::string n = aside->path().filename().string();
        // The suffix is 9 characters long: "pdf.replaced" has 12, so the first 3 give "pdf".
        // recover() leaves a target that exists alone.
        if (n.ends_with(".replaced")) install::recover(skills_folder / n.substr(0, n.size() - 9));
        // A copy or a removal a stopped run left, unless a live one (of any
        // process) still holds it; and the temporary files of saves.
        if (is_aside_name(n)) {
            if (folder_fd >= 0)
                if (HeldFolder left(common::take_unheld(folder_fd, n.c_str())); left.valid())
                    (void)remove_path(aside->path());
        } else if (std::error_code kind; aside->is_directory(kind) && !aside->is_symlink(kind)) {
            (void)common::sweep_leftovers(aside->path());
            // A first save cut short after it made the folder leaves it empty.
            if (skill_md::valid_name(n) && folder_fd >= 0) {
                // The lock covers both taking the folder and removing it. rmdir refuses a folder
                // with anything in it, so a skill with content stays.
                std::lock_guard held(skill_folders_lock());
                if (HeldFolder empty(common::take_unheld(folder_fd, n.c_str())); empty.valid())
                    (void)::rmdir(aside->path().c_str());
            }
        }
    }
    if (folder_fd >= 0) ::close(folder_fd);
    (void)common::sweep_leftovers(skills_folder);
    ec.clear();
    fs::directory_iterator it(skills_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // This test follows links, so a linked skill folder is listed, while the first pass sweeps
        // and removes only in real folders.
        if (!it->is_directory(kind_ec) || kind_ec) continue;
        const std::string name = common::utf8_lossy(it->path().filename().string());
        if (!skill_md::valid_name(name)) continue;
        auto text = read_bounded(it->path() / kSkillFile);
        if (!text || !common::is_valid_utf8(*text)) continue;
        auto parsed = skill_md::parse(*text, name);
        if (!parsed) continue;
        SkillInfo info;
        info.name = name;
        info.description = parsed->description;
        auto meta = read_meta(it->path());
        // A folder without a readable record counts as the user's own.
        info.source = meta ? meta->source : "mine";
        if (meta) {
            info.repo = meta->repo;
            info.commit = meta->commit;
        }
        info.enabled = enabled(name);
        // The record written by the install is not part of the skill and is left out of the count.
        for (const auto& e : install::skill_files(it->path()))
            if (e.path != kMetaFile) ++info.files;
        info.warnings = skill_md::warnings(*text);
        info.overrides_bundled = bundled::get(name) != nullptr;
        out.push_back(std::move(info));
    }
    for (const auto& b : bundled::all()) {
        // A folder of the same name hides the built-in skill, so a name is not listed twice; that
        // folder's entry carries overrides_bundled instead.
        if (std::any_of(out.begin(), out.end(), [&](const SkillInfo& s) { return s.name == b.name; })) continue;
        SkillInfo info;
        info.name = b.name;
        info.description = b.description;
        info.source = "quorvy";
        info.enabled = enabled(b.name);
        info.files = 1;
        out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
    return out;
}

std::string clip(std::string_view text) {
    constexpr std::size_t kMax = 204800;
    if (text.size() <= kMax) return std::string(text);
    // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte character
    // starts at 204799, text[204800] is a continuation byte, cut drops to 204799 and the whole
    // character goes. The closing note comes on top of the limit.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\n\xE2\x80\xA6 (cut at 200 KB)";
}

}  // namespace quorvy::agent_skills
