// Making a chat's worktree: the repository behind a code root, the branch and
// worktree names, the linked worktree itself and the node_modules link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/unicode.hpp"
#include "agent_code/worktree/git.hpp"
#include "common/atomic_write.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::worktree {

namespace fs = std::filesystem;

namespace {

// Creating a worktree takes two separate runs on the repository behind the code root. The first
// only reads: it settles the base commit, a free branch name and the worktree's name, and leaves
// them in a Planned. Between the runs the worktrees folder is opened and the caller's before_add
// sees the planned record. The second run makes the branch, the linked worktree and the
// node_modules link in that order, and undoes its work when a later step fails. The record
// returned is the planned one with its paths resolved again, now that the folder exists.
constexpr std::size_t kSlugBytes = 40;
constexpr std::size_t kRepoNameChars = 40;
constexpr std::size_t kIdChars = 8;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The ASCII letters a lower-case Latin letter folds to; empty for a separator.
std::string_view fold(char32_t c) {
    switch (c) {
        case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': case U'ą': return "a";
        case U'æ': return "ae";
        case U'ç': case U'ć': case U'č': return "c";
        case U'ď': return "d";
        case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ę': case U'ě': return "e";
        case U'ì': case U'í': case U'î': case U'ï': case U'ī': return "i";
        case U'ł': return "l";
        case U'ñ': case U'ń': case U'ň': return "n";
        case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': case U'ő': return "o";
        case U'œ': return "oe";
        case U'ř': return "r";
        case U'ś': case U'š': return "s";
        case U'ß': return "ss";
        case U'ť': return "t";
        case U'ù': case U'ú': case U'û': case U'ü': case U'ū': case U'ů': case U'ű': return "u";
        case U'ý': case U'ÿ': return "y";
        case U'ź': case U'ż': case U'ž': return "z";
        // Anything not listed, such as punctuation, a space or a letter of another script, comes
        // back empty and so becomes a dash in branch_name.
        default: return {};
    }
}

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(unicode::first_chars(text, n));
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// A path that cannot be resolved, for instance because it does not exist yet, is shown as given
// rather than failing.
std::string shown(const fs::path& p) {
    std::error_code e;
    const fs::path real = fs::canonical(p, e);
    return display_path(e ? p : real);
}

}  // namespace

// The id's start goes into a folder name and sometimes a branch name, so slashes and dots must be
// refused here before either is built.
bool valid_chat_id(std::string_view id) {
    if (id.size() < 4 || id.size() > 64) return false;
    for (char c : id)
        if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

// The title "Fix: Größe ändern!" is lowered, folded to "fix-grosse-andern-", trimmed, and gives
// "agent/fix-grosse-andern".
std::string branch_name(std::string_view title, std::string_view chat_id) {
    const std::string lower = unicode::lower(title);
    std::string slug;
    // The limit is tested before each character, so a two-letter fold can pass it by one: 39 bytes
    // and then "ß" give 41.
    for (std::size_t at = 0; at < lower.size() && slug.size() < kSlugBytes;) {
        const auto step = common::utf8_step(lower, at);
        at += step.length;
        // Invalid bytes turn into U+FFFD, which has no fold and therefore acts as a separator.
        const char32_t c = step.kind == common::Utf8Step::Kind::Valid ? step.code_point : 0xFFFD;
        if (c < 0x80 && ascii_alnum(c)) {
            slug += static_cast<char>(c);
        } else if (auto folded = fold(c); !folded.empty()) {
            slug += folded;
        } else if (!slug.empty() && slug.back() != '-') {
            // A run of separators leaves one dash, and none is written at the start.
            slug += '-';
        }
    }
    const auto first = slug.find_first_not_of('-');
    slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
    // A title with no usable character, or an empty one, falls back to the id: "a1b2c3d4e5" gives
    // "agent/a1b2c3d4".
    if (slug.empty()) return "agent/" + first_chars(chat_id, kIdChars);
    return "agent/" + slug;
}

// Unlike the branch slug, case is kept and dashes are not merged: a repository folder "My.App" and
// the id "a1b2c3d4e5" give "My-App-a1b2c3d4". Ids that share their first eight characters get the
// same name in one repository.
std::string worktree_name(const fs::path& repo_dir, std::string_view chat_id) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(repo_dir, ec);
    std::string cleaned;
    if (!ec && canonical.has_filename()) {
        const std::string last = common::utf8_lossy(canonical.filename().native());
        std::size_t chars = 0;
        for (std::size_t at = 0; at < last.size() && chars < kRepoNameChars; ++chars) {
            const auto step = common::utf8_step(last, at);
            // A character of several bytes becomes a single dash, so "café" gives "caf-".
            const bool keep = step.length == 1 && (ascii_alnum(static_cast<unsigned char>(last[at])) ||
                                                   last[at] == '-' || last[at] == '_');
            cleaned += keep ? last[at] : '-';
            at += step.length;
        }
    }
    // Covers a path that did not resolve, the file system root, which has no last component, and a
    // name made of dashes alone.
    if (cleaned.find_first_not_of('-') == std::string::npos) cleaned = "repo";
    return cleaned + "-" + first_chars(chat_id, kIdChars);
}

Result<fs::path> relative_to_workdir(git_repository* repo, const fs::path& folder) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || git_repository_is_bare(repo)) return std::unexpected(std::string(kNotAGitRepo));
    std::error_code ec;
    const fs::path top = fs::canonical(workdir, ec);
    if (ec) return std::unexpected(os_text(ec));
    const fs::path inner = fs::canonical(folder, ec);
    if (ec) return std::unexpected(os_text(ec));
    fs::path relative;
    // Whole components are compared, so with the top at /src/app, /src/app/web/ui gives "web/ui"
    // while /src/application counts as outside. The top itself also gives an empty path.
    auto [t, i] = std::mismatch(top.begin(), top.end(), inner.begin(), inner.end());
    if (t == top.end())
        for (; i != inner.end(); ++i) relative /= *i;
    return relative;
}

Result<CodeRepo> code_repo(const fs::path& folder, CodeRepo::Access access) {
    auto found = CodeRepo::find(folder.string(), access);
    // These errors keep their own text for the caller; other failures to find a repository are
    // reported as kNotAGitRepo.
    if (!found && (found.error() == kRepoChanged || is_refused_read(found.error()) || is_refused_link(found.error())))
        return std::unexpected(found.error());
    if (!found) return std::unexpected(std::string(kNotAGitRepo));
    if (found->is_bare()) return std::unexpected(std::string(kNotAGitRepo));
    return found;
}

// Having no node_modules folder, or something already at the link's name, is a success that leaves
// the exclude file as it is. An error can come after the link was made, so the caller has to undo
// it.
Result<void> link_node_modules(git_repository* repo, const fs::path& repo_dir, const fs::path& worktree_dir) {
    // libgit2 resolves a linked worktree's commondir file for us.
    const char* common_dir = git_repository_commondir(repo);
    const fs::path common = common_dir ? fs::path(common_dir) : fs::path(git_repository_path(repo));
    const fs::path exclude = common / "info" / "exclude";
    // A rewrite of the exclude file cut short left its temporary file: gone
    // at the next use of the repository, whether or not it is rewritten.
    (void)common::sweep_leftovers(exclude.parent_path(), {std::string(kExcludeTemp)}, false);

    std::error_code ec;
    const fs::path target = fs::absolute(repo_dir / "node_modules", ec);
    if (ec || !fs::is_directory(target, ec)) return {};
    const fs::path link = worktree_dir / "node_modules";
    // symlink_status does not follow links, so even a dangling link counts as present and is left
    // alone.
    if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return {};
    fs::create_directory_symlink(target, link, ec);
    if (ec) return std::unexpected(os_text(ec));

    std::string text;
    struct stat st {};
    const bool had_file = ::stat(exclude.c_str(), &st) == 0;
    if (fs_guard::RegularFileStream in(exclude); in) {
        std::stringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (common::trim(line) == "/node_modules") return {};
    }
    fs::create_directories(exclude.parent_path(), ec);
    // Without this newline the heading would join the file's last line and spoil that pattern.
    if (!text.empty() && text.back() != '\n') text += '\n';
    // The leading slash ties the pattern to the top of the work tree. There is no trailing slash
    // because git would then match directories only, and the link is not one to git.
    text += std::string(kExcludeHeading) + "\n/node_modules\n";
    // An existing file keeps its permission bits through the rewrite.
    const unsigned mode = had_file ? (st.st_mode & 07777) : 0644;
    if (auto written = common::write_atomic_steps(exclude, text, mode, exclude.parent_path() / kExcludeTemp); !written)
        return std::unexpected(written.error().system_text);
    return {};
}

namespace {

// Carries plain values between the two runs. Each run opens the repository anew, so no libgit2
// handle may be kept here.
struct Planned {
    Worktree wt;
    fs::path relative;
    git_oid head{};
    // When set, before_add is skipped and a failed add deletes only the new branch.
    bool name_taken = false;
};

Result<Planned> plan(git_repository* repo, const fs::path& code_root, const fs::path& root, std::string_view chat_id,
                     std::string_view title) {
    auto relative = relative_to_workdir(repo, code_root);
    if (!relative) return std::unexpected(relative.error());
    const fs::path repo_dir(git_repository_workdir(repo));
    Planned p;
    p.relative = std::move(*relative);
    // A repository without a first commit has a HEAD that leads to no id, and a worktree needs a
    // commit to start from.
    if (git_reference_name_to_id(&p.head, repo, "HEAD") < 0) return std::unexpected(std::string(kNoCommits));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo, &p.head) < 0) return std::unexpected(std::string(kNoCommits));
    Commit base(raw_commit);
    const std::string name = worktree_name(repo_dir, chat_id);
    std::error_code ec;
    const fs::path folder = root / name;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
        return std::unexpected(std::string(kWorktreeExists));

    const std::string first = branch_name(title, chat_id);
    std::string branch = first;
    // With "agent/fix-login" and "agent/fix-login-2" both present, the result is
    // "agent/fix-login-3". The suffix comes on top of the slug's length limit.
    for (std::uint64_t n = 2; local_branch(repo, branch); ++n) branch = first + "-" + std::to_string(n);

    Worktree& wt = p.wt;
    wt.chat_id = std::string(chat_id);
    // The folder does not exist yet, so this is normally the unresolved path; create sets it again
    // afterwards.
    wt.path = shown(folder);
    wt.folder = wt.path;
    wt.branch = branch;
    wt.base = oid_hex(p.head);
    wt.base_branch = head_short_name(repo);
    wt.repo = shown(repo_dir);
    wt.name = name;
    // A name libgit2 already lists belongs to someone else: never prune it,
    // so the add below fails and nothing of it is planned for an undo.
    p.name_taken = has_worktree(repo, name);
    return p;
}

Result<void> make(git_repository* repo, const Planned& p, const fs::path& root) {
    const Worktree& wt = p.wt;
    const fs::path folder = root / wt.name;
    git_commit* raw_commit = nullptr;
    // The commit is looked up by the planned id, so a HEAD that moved since the plan does not
    // change the base.
    if (git_commit_lookup(&raw_commit, repo, &p.head) < 0) return std::unexpected(std::string(kNoCommits));
    Commit base(raw_commit);
    git_reference* raw_ref = nullptr;
    // The final 0 means no force: a branch of that name made since the plan is an error, not
    // overwritten. Nothing needs undoing at this point.
    if (int rc = git_branch_create(&raw_ref, repo, wt.branch.c_str(), base.get(), 0); rc < 0)
        return std::unexpected(std::string(kBadBranchName) + ": " + git_message(rc));
    Reference ref(raw_ref);

    git_worktree_add_options options = GIT_WORKTREE_ADD_OPTIONS_INIT;
    options.ref = ref.get();
    options.lock = 0;
    git_worktree* raw_wt = nullptr;
    if (int rc = git_worktree_add(&raw_wt, repo, wt.name.c_str(), folder.c_str(), &options); rc < 0) {
        // Copied before the cleanup, whose own libgit2 calls may replace the last error.
        const std::string message = git_message(rc);
        ref.reset();
        if (p.name_taken) {
            if (auto left = local_branch(repo, wt.branch)) git_branch_delete(left.get());
        } else {
            // Removes the folder, git's record of the worktree and the branch. With a taken name
            // this would prune the worktree that already had it.
            worktree_remove::rollback(repo, wt.name, folder, wt.branch);
        }
        return std::unexpected(std::string(kCreateFailed) + message);
    }
    Worktreeh added(raw_wt);
    ref.reset();
    common::step(kStepCreateAdded);

    if (auto linked = link_node_modules(repo, fs::path(git_repository_workdir(repo)), folder); !linked) {
        added.reset();
        worktree_remove::rollback(repo, wt.name, folder, wt.branch);
        return std::unexpected(std::string(kCreateFailed) + linked.error());
    }
    common::step(kStepCreateLinked);
    return {};
}

}  // namespace

Result<Worktree> create(const fs::path& code_root, const fs::path& root, std::string_view chat_id,
                        std::string_view title, const BeforeAdd& before_add) {
    if (!valid_chat_id(chat_id)) return std::unexpected(std::string(kBadChatId));
    auto found = code_repo(code_root, CodeRepo::Access::Write);
    if (!found) return std::unexpected(found.error());
    Planned planned;
    if (auto ran = found->run([&](git_repository* repo) -> Result<void> {
            auto p = plan(repo, code_root, root, chat_id, title);
            if (!p) return std::unexpected(p.error());
            planned = std::move(*p);
            return {};
        });
        !ran)
        return std::unexpected(ran.error());

    // The new worktree goes beneath the worktrees folder as opened here.
    auto opened_root = open_worktrees_folder(root, true);
    if (!opened_root) return std::unexpected(opened_root.error());
    const int root_fd = *opened_root;
    // Closes the descriptor on every return below; it must stay open through the second run, which
    // is given it.
    const std::unique_ptr<const int, void (*)(const int*)> root_closer(&root_fd, [](const int* fd) { ::close(*fd); });
    // The caller gets the record before the branch or the worktree exists, and an error from it
    // stops the creation there.
    if (before_add && !planned.name_taken)
        if (auto saved = before_add(planned.wt); !saved) return std::unexpected(saved.error());
    if (auto made = found->run([&](git_repository* repo) { return make(repo, planned, root); }, {root_fd}); !made)
        return std::unexpected(made.error());

    Worktree wt = planned.wt;
    std::error_code ec;
    const fs::path folder = root / wt.name;
    wt.path = shown(folder);
    wt.folder = wt.path;
    // A code root in a subfolder maps to the same subfolder of the worktree: "web" gives
    // <worktree>/web. If the checkout lacks it, for instance because it is untracked, the
    // worktree's top stays the folder.
    if (!planned.relative.empty() && fs::is_directory(folder / planned.relative, ec))
        wt.folder = shown(folder / planned.relative);
    return wt;
}

}  // namespace quorvy::agent_code::worktree
