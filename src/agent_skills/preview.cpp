// Preview and install of skills from a public git repository: a clone into
// the staging folder, the skills found in it, and their copy into place.
#include <git2.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "agent_skills/agent_skills.hpp"
#include "agent_skills/removal.hpp"
#include "common/atomic_write.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"
#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"
#include "git_sync/net_bounds.hpp"

namespace quorvy::agent_skills {
namespace {

namespace fs = std::filesystem;

// The folder walk stops at 5001 entries, one more than this, so a folder over the limit is still
// seen as such although its files are not all counted.
constexpr std::uint64_t kMaxFiles = 5000;
constexpr std::uint64_t kMaxBytes = 209715200;
// Above these two a skill is only marked as large; place() refuses it solely for the two limits
// before them.
constexpr std::uint64_t kLargeFiles = 300;
constexpr std::uint64_t kLargeBytes = 10485760;
// The start folder counts as depth 1, so a SKILL.md is found at most four folders below it.
constexpr int kRepoDepth = 5;

constexpr std::string_view kPrivate =
    "That repository is private or does not exist. Only public repositories install here.";
constexpr std::string_view kNoSkill = "No SKILL.md in that repository. A skill is a folder with a SKILL.md file.";
constexpr std::string_view kExpired = "That preview expired. Look the repository up again.";
constexpr std::string_view kTooBig = "That skill is too big to install (more than 5000 files or 200 MB).";

// One clone waiting for the user's choice. Whoever takes the entry out of the map also removes its
// staging folder, and the paths in found are relative to that folder.
struct Preview {
    fs::path staging;
    std::string repo, commit;
    std::vector<install::Found> found;
};

// The open previews; a holder that throws leaves the map as it stands.
std::mutex previews_mutex;
// Callers hold previews_mutex for as long as they use the returned reference.
std::map<std::string, Preview>& previews() {
    static std::map<std::string, Preview> p;
    return p;
}
// Set once per process: a run's first preview empties .staging of older clones.
std::once_flag staging_swept;

void remove_quietly(const fs::path& p) { (void)remove_path(p); }

// A Markdown file of the clone, read only when it is smaller than kReadBelow.
std::optional<std::string> read_utf8(const fs::path& file) {
    auto bytes = read_bounded(file);
    if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::string relative_text(const fs::path& p) {
    std::string text = common::utf8_lossy(p.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    // The skill at the root of the clone comes out as ".", and is stored as an empty path, the
    // form install_in() tests for.
    if (text == ".") text.clear();
    return text;
}

// Compares whole components, so "/a/bc" is not within "/a/b", as a plain prefix test would claim.
// A folder is within itself. Both paths must be canonical already, since links and ".." are not
// resolved here.
bool within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i) return false;
    return true;
}

// The text a failed clone step reaches the user with.
std::string clone_failure(int rc, const git_sync::NetBounds& bounds) {
    std::string message = git_sync::last_error(rc).message;
    // A bound that was passed explains the failure better than the libgit2 error it caused, so its
    // text replaces that message.
    switch (bounds.exceeded()) {
        case git_sync::NetBound::none: break;
        case git_sync::NetBound::bytes:
        case git_sync::NetBound::objects: message = "the repository is larger than the limit"; break;
        case git_sync::NetBound::deadline: message = "the clone took too long"; break;
        default: message = bounds.text();
    }
    const std::string lower = common::ascii_lower(message);
    // The hosting server's refusal is recognised by its wording alone: a message with "401", "403"
    // or "auth" in any case becomes the text about private repositories.
    if (message.find("401") != std::string::npos || message.find("403") != std::string::npos ||
        lower.find("auth") != std::string::npos)
        return std::string(kPrivate);
    return "Could not clone it: " + message;
}

// What the checkout of the tree would write: every entry counts each time it
// is named (a blob or folder named many times is written many times), walked
// without recursion and stopped at the first bound passed, folders nested
// past the checkout's depth included.
Result<void> checkout_within_bounds(git_repository* repo, const git_commit* commit, const Settings& s) {
    // Works on the fetched objects before a single file is written, so clone() can refuse a tree
    // while it still takes little room on disk. The object database is opened once for the blob
    // sizes.
    git_odb* odb_raw = nullptr;
    if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return std::unexpected(git_sync::last_error(rc).text());
    git_sync::Owned<git_odb, git_odb_free> odb(odb_raw);
    // Each tree to read and how many folders deep it lies.
    std::vector<std::pair<git_oid, std::size_t>> trees{{*git_commit_tree_id(commit), 0}};
    // Running totals over the whole tree. If the root names one folder of 10 files under 10 names,
    // that folder is pushed 10 times and entries reaches 10 + 10 * 10 = 110.
    std::uint64_t entries = 0, bytes = 0;
    while (!trees.empty()) {
        // Copied out, not referenced, because pop_back() destroys the element.
        const auto [id, depth] = trees.back();
        trees.pop_back();
        // The root lies at depth 0, so a folder at exactly kMaxCheckoutDepth still passes and the
        // next one down is refused before it is read.
        if (depth > git_sync::kMaxCheckoutDepth)
            return std::unexpected("Could not clone it: its folders are nested more than " +
                                   std::to_string(git_sync::kMaxCheckoutDepth) + " deep");
        git_tree* tree_raw = nullptr;
        if (int rc = git_tree_lookup(&tree_raw, repo, &id); rc < 0)
            return std::unexpected(git_sync::last_error(rc).text());
        git_sync::Tree tree(tree_raw);
        const std::size_t count = git_tree_entrycount(tree.get());
        // The whole tree is added before its entries are looked at, so an oversized tree ends the
        // walk without a lookup per blob. Folders count as entries too.
        entries += count;
        if (entries > s.max_clone_entries)
            return std::unexpected(std::string("Could not clone it: the repository has too many files"));
        for (std::size_t i = 0; i < count; ++i) {
            const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
            const git_object_t type = git_tree_entry_type(e);
            if (type == GIT_OBJECT_TREE) {
                // The id belongs to the tree, which is freed at the end of this round, so the
                // stack keeps its own copy.
                trees.emplace_back(*git_tree_entry_id(e), depth + 1);
            } else if (type == GIT_OBJECT_BLOB) {
                // Only the header is asked for, as the size is all that is needed. An entry that
                // is neither tree nor blob, such as a submodule's commit, adds to entries but not
                // to bytes.
                std::size_t size = 0;
                git_object_t kind = GIT_OBJECT_INVALID;
                if (int rc = git_odb_read_header(&size, &kind, odb.get(), git_tree_entry_id(e)); rc < 0)
                    return std::unexpected(git_sync::last_error(rc).text());
                bytes += size;
                if (bytes > s.max_clone_bytes)
                    return std::unexpected(std::string("Could not clone it: the repository is larger than the limit"));
            }
        }
    }
    return {};
}

// The short name of the remote's default branch, from its advertisement.
Result<std::string> default_branch(const std::string& url, const git_remote_callbacks& callbacks,
                                   const git_sync::NetBounds& bounds) {
    git_remote* raw = nullptr;
    // A detached remote needs no repository, so the branch can be asked for before clone() has
    // created one.
    if (int rc = git_remote_create_detached(&raw, url.c_str()); rc < 0) return std::unexpected(clone_failure(rc, bounds));
    git_sync::Owned<git_remote, git_remote_free> remote(raw);
    if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr); rc < 0)
        return std::unexpected(clone_failure(rc, bounds));
    git_buf name = GIT_BUF_INIT;
    const int rc = git_remote_default_branch(&name, remote.get());
    // The text is copied before the buffer is released. A failed lookup gives an empty string,
    // which fails the prefix test below and so shares its message.
    std::string full = rc == 0 ? std::string(name.ptr, name.size) : std::string();
    git_buf_dispose(&name);
    git_remote_disconnect(remote.get());
    if (!full.starts_with("refs/heads/"))
        return std::unexpected(std::string("Could not clone it: the server names no default branch"));
    // "refs/heads/" is 11 characters long, so "refs/heads/main" gives "main".
    return full.substr(11);
}

// One branch, no tags (libgit2's own clone always fetches every tag), then its checkout.
Result<std::string> clone(const RepoAddress& address, const fs::path& into) {
    // The library must be initialised before the certificate option or any other call below.
    git_sync::ensure_libgit2();
    const Settings s = settings();
    if (s.ca_file) git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, s.ca_file->c_str(), nullptr);
    // The listing and the fetch share the clone's time and its byte bound.
    git_sync::NetLimits limits = git_sync::net_limits();
    // The cap covers the whole clone, and the two shorter waits are lowered to it where they are
    // longer: with a cap of 20 seconds, a quiet limit of 30 becomes 20.
    limits.cap = std::chrono::seconds(s.clone_seconds);
    limits.answer = std::min(limits.answer, *limits.cap);
    limits.quiet = std::min(limits.quiet, *limits.cap);
    limits.max_bytes = s.max_clone_bytes;
    git_sync::NetBounds bounds(limits);
    bounds.receive_into(into.string());
    // No credentials callback: a server asking for a login makes the clone fail.
    git_remote_callbacks plain;
    git_remote_init_callbacks(&plain, GIT_REMOTE_CALLBACKS_VERSION);
    const git_remote_callbacks callbacks = bounds.wrap(plain);
    std::string branch;
    if (address.branch) {
        branch = *address.branch;
    } else {
        auto found = default_branch(address.repo, callbacks, bounds);
        if (!found) return std::unexpected(found.error());
        branch = *found;
    }
    git_repository* repo_raw = nullptr;
    // The 0 asks for a repository with a working folder, which the checkout at the end writes
    // into.
    if (int rc = git_repository_init(&repo_raw, into.c_str(), 0); rc < 0) return std::unexpected(clone_failure(rc, bounds));
    git_sync::Owned<git_repository, git_repository_free> repo(repo_raw);
    const std::string remote_ref = "refs/remotes/origin/" + branch;
    // For the branch "main" this is "+refs/heads/main:refs/remotes/origin/main". The plus lets the
    // fetch overwrite the tracking reference whatever it held.
    const std::string spec = "+refs/heads/" + branch + ":" + remote_ref;
    git_remote* remote_raw = nullptr;
    if (int rc = git_remote_create_with_fetchspec(&remote_raw, repo.get(), "origin", address.repo.c_str(), spec.c_str()); rc < 0)
        return std::unexpected(clone_failure(rc, bounds));
    git_sync::Owned<git_remote, git_remote_free> remote(remote_raw);
    git_fetch_options fetch;
    git_fetch_options_init(&fetch, GIT_FETCH_OPTIONS_VERSION);
    fetch.callbacks = callbacks;
    fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    if (int rc = git_remote_fetch(remote.get(), nullptr, &fetch, nullptr); rc < 0)
        return std::unexpected(clone_failure(rc, bounds));
    git_reference* fetched_raw = nullptr;
    // A branch the server does not have is noticed here at the latest, since no tracking reference
    // was written for it.
    if (int rc = git_reference_lookup(&fetched_raw, repo.get(), remote_ref.c_str()); rc < 0)
        return std::unexpected(clone_failure(rc, bounds));
    git_sync::Reference fetched(fetched_raw);
    git_object* commit_raw = nullptr;
    // Peeling guarantees that the object is a commit, which the cast to git_commit further down
    // relies on.
    if (int rc = git_reference_peel(&commit_raw, fetched.get(), GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(git_sync::last_error(rc).text());
    git_sync::Object commit(commit_raw);
    git_reference* local_raw = nullptr;
    if (int rc = git_reference_create(&local_raw, repo.get(), ("refs/heads/" + branch).c_str(), git_object_id(commit.get()), 0,
                                      "clone");
        rc < 0)
        return std::unexpected(clone_failure(rc, bounds));
    git_sync::Reference local(local_raw);
    // HEAD has to name the new branch before the checkout, because git_checkout_head() writes
    // whatever HEAD points to.
    if (int rc = git_repository_set_head(repo.get(), ("refs/heads/" + branch).c_str()); rc < 0)
        return std::unexpected(git_sync::last_error(rc).text());
    // A few bytes received can name gigabytes of files.
    if (auto bounded = checkout_within_bounds(repo.get(), reinterpret_cast<const git_commit*>(commit.get()), s);
        !bounded)
        return std::unexpected(bounded.error());
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (int rc = git_checkout_head(repo.get(), &checkout); rc < 0) return std::unexpected(clone_failure(rc, bounds));
    // One byte more than the hex digits, for the closing NUL.
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, git_object_id(commit.get()));
    return std::string(hex);
}

// Walks down from folder and adds a Found for each SKILL.md that parses; one that is unreadable,
// too long, not UTF-8 or malformed is passed over silently. Links are not followed, and errors on
// a folder end the walk of that folder only. It also goes on below a skill, so nested skills are
// found as entries of their own.
void find_skills(const fs::path& folder, int depth, const fs::path& root, std::vector<install::Found>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (install::skip(p)) continue;
        std::error_code kind_ec;
        const fs::file_status st = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(st)) {
            if (depth < kRepoDepth) find_skills(p, depth + 1, root, out);
            continue;
        }
        // The name is matched without regard to case, so "skill.md" is found as well.
        if (!fs::is_regular_file(st) || !common::ascii_iequals(p.filename().string(), kSkillFile)) continue;
        const fs::path skill = p.parent_path();
        auto text = read_utf8(p);
        if (!text) continue;
        auto parsed = skill_md::parse(*text, common::utf8_lossy(skill.filename().string()));
        if (!parsed) continue;
        install::Found f;
        f.name = parsed->name;
        f.description = parsed->description;
        const auto files = install::skill_files(skill);
        f.files = files.size();
        for (const auto& e : files) {
            f.bytes += e.size;
            if (skill_md::is_script(e.path)) ++f.scripts;
        }
        f.warnings = skill_md::warnings(*text);
        // The other Markdown files are searched for warnings too, each prefixed with its path, as
        // in "docs/setup.md" followed by the warning. SKILL.md has been handled above, and files
        // of kReadBelow bytes or more are not opened.
        for (const auto& e : files) {
            if (!e.path.ends_with(".md") || e.path == kSkillFile || e.size >= kReadBelow) continue;
            if (auto other = read_utf8(skill / e.path))
                for (auto& w : skill_md::warnings(*other)) f.warnings.push_back(e.path + " " + w);
        }
        // Always relative to the root of the clone, even when the search began in a subfolder, so
        // install_in() can append it to the staging folder.
        f.path = relative_text(skill.lexically_relative(root));
        // Both limits are inclusive: 5000 files are accepted, 5001 are too many. A skill marked
        // too big is marked large as well.
        f.too_big = f.files > kMaxFiles || f.bytes > kMaxBytes;
        f.large = f.files > kLargeFiles || f.bytes > kLargeBytes;
        out.push_back(std::move(f));
    }
}

// Any path made of ordinary components only.
bool plain_path(const std::string& path) {
    // A backslash is refused outright, since relative_text() turns each one into "/" and the path
    // would no longer name the folder it came from.
    if (path.find('\\') != std::string::npos) return false;
    const fs::path p(path);
    if (p.has_root_path()) return false;
    // A trailing slash yields an empty last component, so "a/" is refused along with "a/../b". An
    // empty path has no components and passes, which is why the caller handles it separately.
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == "..") return false;
    }
    return true;
}


// Every copied file, then every folder of the copy, deepest first, flushed to disk.
Result<void> flush_copy(const fs::path& copy, const std::vector<install::FileEntry>& files) {
    // A set, so a folder shared by many files is flushed once. It sorts a parent before its
    // children, and walking it backwards therefore gives the deepest folders first.
    std::set<fs::path> folders{copy};
    for (const auto& e : files) {
        if (auto flushed = common::flush_to_disk(copy / e.path); !flushed) return flushed;
        // Adds every folder above the file: "docs/img/a.png" adds docs/img and docs. The path is
        // relative, so the climb ends at an empty parent.
        for (fs::path up = fs::path(e.path).parent_path(); !up.empty(); up = up.parent_path()) folders.insert(copy / up);
    }
    // The record is written after the list of files was made, so it needs a flush of its own.
    if (auto flushed = common::flush_to_disk(copy / kMetaFile); !flushed) return flushed;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (auto flushed = common::flush_to_disk(*it); !flushed) return flushed;
    return {};
}

}  // namespace

void install::recover(const Path& target) {
    fs::path aside = target;
    aside += ".replaced";
    std::error_code ec;
    // Acts only when the old copy is there and its name is free; if both exist, the target stands
    // and the copy is left alone. Links are not followed, so even a dangling link counts as
    // existing.
    if (!fs::exists(fs::symlink_status(aside, ec)) || fs::exists(fs::symlink_status(target, ec))) return;
    fs::rename(aside, target, ec);
}

// Builds the complete copy beside the target, then swaps it in by rename. Until that swap the
// skill under the target name is not touched, so a failed copy leaves it as it was.
Result<void> install::place(const Path& source, const Path& target, std::string_view record) {
    // Walked afresh, and the limits are enforced here: the preview only reports too_big, and
    // install_in() does not look at it.
    const auto files = install::skill_files(source);
    std::uint64_t bytes = 0;
    for (const auto& e : files) bytes += e.size;
    if (files.size() > kMaxFiles || bytes > kMaxBytes) return std::unexpected(std::string(kTooBig));
    // A copy set aside by a run cut short is the only one of the old skill: it takes its name back first.
    recover(target);
    // Named for this process, so a start can tell a copy a stopped run left.
    fs::path temp = target;
    temp += std::string(kInstallingSuffix) + std::to_string(::getpid());
    std::error_code ec;
    // Process ids are reused, so an earlier run may have left a folder of exactly this name.
    if (fs::exists(fs::symlink_status(temp, ec))) remove_quietly(temp);
    // Held until it has the skill's name: no listing of another process takes it meanwhile.
    auto held = make_held_folder(temp);
    if (!held) return std::unexpected(held.error());
    for (const auto& e : files) {
        const fs::path to = temp / e.path;
        fs::create_directories(to.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
        // The walk only yields regular files, never links; one swapped in since is refused.
        if (auto copied = fs_guard::copy_regular_file(source / e.path, to, O_NOFOLLOW); !copied)
            return std::unexpected(copied.error().text);
    }
    fs::create_directories(temp, ec);
    if (ec) return std::unexpected(ec.message());
    // The record goes in with the copy, so the skill never stands without it.
    if (auto written = write_replacing(temp / kMetaFile, record); !written) return std::unexpected(written.error());
    // The copy is on disk before the exchange that lets the old skill go.
    if (auto flushed = flush_copy(temp, files); !flushed) return std::unexpected(flushed.error());
    common::step(kStepSkillCopied);
    // Asked without following links, so a link standing under the skill's name also counts as old
    // and is replaced itself, not what it points to.
    const bool had_old = fs::exists(fs::symlink_status(target, ec));
    if (!had_old) {
        fs::rename(temp, target, ec);
        if (ec) return std::unexpected(ec.message());
        (void)common::flush_to_disk(target.parent_path());
        return {};
    }
    // The new skill and the old one trade places in one step; the old one then goes with the temporary name.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        (void)common::flush_to_disk(target.parent_path());
        common::step(kStepSkillExchanged);
        // After the exchange the temporary name holds the old skill, so this removes the old one
        // and not the new.
        remove_quietly(temp);
        return {};
    }
    // These two codes mean that the file system or the kernel cannot exchange names, and the
    // slower way below is tried. Any other error ends the install with the old skill still in
    // place.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    // Without the exchange the old skill steps aside until the new one is in
    // place; a run cut short in between has recover() bring it back.
    fs::path aside = target;
    // The suffix must stay the same as in recover() and list_in(), or a skill set aside would not
    // be found again.
    aside += ".replaced";
    // The target exists at this point, so a copy already set aside is left over from an earlier
    // replacement and would block the rename.
    if (fs::exists(fs::symlink_status(aside, ec))) remove_quietly(aside);
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(ec.message());
    common::step(kStepSkillAside);
    fs::rename(temp, target, ec);
    if (ec) {
        // The text is saved first because putting the old skill back overwrites ec.
        const std::string text = ec.message();
        fs::rename(aside, target, ec);
        return std::unexpected(text);
    }
    remove_quietly(aside);
    return {};
}

Json install::to_json(const Found& f) {
    Json j = Json::object();
    // The path doubles as the key of the choice: install_in() compares it character for character
    // with the paths it is given.
    j["path"] = f.path;
    j["name"] = f.name;
    j["description"] = f.description;
    j["files"] = f.files;
    j["bytes"] = f.bytes;
    j["scripts"] = f.scripts;
    j["warnings"] = f.warnings;
    j["tooBig"] = f.too_big;
    j["large"] = f.large;
    return j;
}

std::vector<install::Found> install::discover(const Path& root, const Path& start) {
    std::vector<Found> out;
    std::error_code ec;
    // Resolving both paths first means that a start folder which is a link out of the clone fails
    // the within() test. Each failure here gives an empty list, which preview_in() reports as no
    // skill found.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return out;
    const fs::path real_start = fs::canonical(start, ec);
    if (ec || !within(real_start, real_root) || !fs::is_directory(real_start, ec)) return out;
    find_skills(real_start, 1, real_root, out);
    // Directory order is unspecified, so sorting by path gives the same repository the same
    // listing each time.
    std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
    return out;
}

Result<Json> preview_in(const Path& skills_folder, std::string_view source) {
    const Settings s = settings();
    auto address = parse_source(source, s.forge_host);
    if (!address) return std::unexpected(address.error());
    const fs::path staging_root = skills_folder / kStagingFolder;
    // Has to run before this call creates its own folder below, or the sweep would take the new
    // clone with it.
    std::call_once(staging_swept, [&] {
        std::error_code ec;
        for (fs::directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec))
            remove_quietly(it->path());
    });
    auto uuid = common::uuid_v4();
    if (!uuid) return std::unexpected(uuid.error());
    std::string token = *uuid;
    // Without its 4 dashes the 36-character UUID leaves 32 hex digits, used both as the folder
    // name and as the key of the preview.
    std::erase(token, '-');
    const fs::path staging = staging_root / token;
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(ec.message());
    // The staging folder exists from here on, so each failure return below removes it first.
    auto commit = clone(*address, staging);
    if (!commit) {
        remove_quietly(staging);
        return std::unexpected(commit.error());
    }
    auto found = install::discover(staging, address->sub_folder ? staging / *address->sub_folder : staging);
    if (found.empty()) {
        remove_quietly(staging);
        return std::unexpected(std::string(kNoSkill));
    }
    std::vector<std::string> taken;
    // The listing includes the built-in skills, so "exists" is also true for a name that only a
    // built-in skill has.
    for (const auto& info : list_in(skills_folder)) taken.push_back(info.name);
    Json skills = Json::array();
    for (const auto& f : found) {
        Json j = install::to_json(f);
        j["exists"] = std::find(taken.begin(), taken.end(), f.name) != taken.end();
        skills.push_back(std::move(j));
    }
    Json out = Json::object();
    out["token"] = token;
    out["repo"] = address->repo;
    out["commit"] = *commit;
    out["skills"] = std::move(skills);
    // Registered last, once nothing further can be refused, so a token in the map stands for a
    // complete clone. The lock is not held during the network work, and found is moved only after
    // its JSON has been built.
    std::lock_guard held(previews_mutex);
    previews()[token] = Preview{staging, address->repo, *commit, std::move(found)};
    return out;
}

// Installs the chosen skills of one preview and returns their names in the order asked for. The
// token is used up whatever the outcome, so a second attempt needs a new preview.
Result<std::vector<std::string>> install_in(const Path& skills_folder, const std::string& token,
                                            const std::vector<std::string>& paths) {
    std::optional<Preview> taken;
    {
        std::lock_guard held(previews_mutex);
        if (auto it = previews().find(token); it != previews().end()) {
            // Taken out under the lock and used outside it: a second call with the same token
            // finds nothing, and a long copy does not block other previews.
            taken = std::move(it->second);
            previews().erase(it);
        }
    }
    if (!taken) return std::unexpected(std::string(kExpired));
    // Wrapped in a lambda so that each return inside it, error or not, still reaches the removal
    // of the staging folder below. Skills are placed one by one, and those placed before an error
    // stay installed.
    auto run = [&]() -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        for (const std::string& wanted : paths) {
            auto f = std::find_if(taken->found.begin(), taken->found.end(),
                                  [&](const install::Found& x) { return x.path == wanted; });
            // Only paths that the preview itself found are accepted, so the caller cannot name
            // some other folder.
            if (f == taken->found.end()) return std::unexpected("\"" + wanted + "\" was not in the preview.");
            if (!f->path.empty() && !plain_path(f->path)) return std::unexpected(std::string("bad path"));
            // An empty path means that the repository itself is the skill. Its .git folder is not
            // copied, because the file walk skips it.
            const fs::path source = f->path.empty() ? taken->staging : taken->staging / f->path;
            const fs::path target = skills_folder / f->name;
            const Meta meta{"git", taken->repo, taken->commit, f->path, now_ms()};
            if (auto placed = install::place(source, target, serialise(meta)); !placed)
                return std::unexpected(placed.error());
            names.push_back(f->name);
        }
        return names;
    };
    auto result = run();
    remove_quietly(taken->staging);
    return result;
}

// Does nothing for an unknown token. A preview that install_in() has taken is no longer in the
// map, so cancelling it cannot remove the folder being copied from.
void cancel_preview(const std::string& token) {
    std::lock_guard held(previews_mutex);
    if (auto it = previews().find(token); it != previews().end()) {
        remove_quietly(it->second.staging);
        previews().erase(it);
    }
}

}  // namespace quorvy::agent_skills
