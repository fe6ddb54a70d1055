// libgit2's start, its handles and the two renderings of its errors.
#include <array>

#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

// Starts libgit2 once, frees its handles and turns its last error into text. last_error copies the
// code, class and message out of the library, and GitError::text later adds readable names from
// the two lookups here. The position in this array is the class number, so entries must not be
// reordered.
constexpr std::array<std::string_view, 35> kClassNames{
    "",          "NoMemory", "Os",        "Invalid",    "Reference", "Zlib",       "Repository", "Config",
    "Regex",     "Odb",      "Index",     "Object",     "Net",       "Tag",        "Tree",       "Indexer",
    "Ssl",       "Submodule", "Thread",   "Stash",      "Checkout",  "FetchHead",  "Merge",      "Ssh",
    "Filter",    "Revert",   "Callback",  "CherryPick", "Describe",  "Rebase",     "Filesystem", "Patch",
    "Worktree",  "Sha1",     "Http"};

// An unlisted code gives an empty name, and text() then leaves the code out.
std::string_view code_name(int code) {
    switch (code) {
        case -3: return "NotFound";
        case -4: return "Exists";
        case -5: return "Ambiguous";
        case -6: return "BufSize";
        case -7: return "User";
        case -8: return "BareRepo";
        case -9: return "UnbornBranch";
        case -10: return "Unmerged";
        case -11: return "NotFastForward";
        case -12: return "InvalidSpec";
        case -13: return "Conflict";
        case -14: return "Locked";
        case -15: return "Modified";
        case -16: return "Auth";
        case -17: return "Certificate";
        case -18: return "Applied";
        case -19: return "Peel";
        case -20: return "Eof";
        case -21: return "Invalid";
        case -22: return "Uncommitted";
        case -33: return "HashsumMismatch";
        case -34: return "IndexDirty";
        case -35: return "ApplyFail";
        case -36: return "Owner";
        case -37: return "Timeout";
        default: return {};
    }
}

}  // namespace

void ensure_libgit2() {
    // A static local is initialised once even when threads arrive together, so repeated calls cost
    // nothing and the library starts a single time.
    static const int started = [] { return git_libgit2_init(); }();
    (void)started;
}

void RepoDeleter::operator()(git_repository* repo) const { git_repository_free(repo); }
void SignatureDeleter::operator()(git_signature* sig) const { git_signature_free(sig); }

// Call it right after the failing call and on the same thread: libgit2 keeps the last error per
// thread, and a later call may replace it. The message is copied for that reason.
GitError last_error(int code) {
    const git_error* e = git_error_last();
    GitError out;
    out.code = code;
    if (e && e->message) {
        out.message = e->message;
        out.klass = e->klass;
    } else {
        out.message = "libgit2 reported no detail";
    }
    return out;
}

std::string GitError::text() const {
    std::string out = message;
    // Keeps the array index in range and skips class 0, which has no name. Message "x" with class
    // 4 and code -3 reads "x; class=Reference (4); code=NotFound (-3)".
    if (klass >= 1 && klass <= 34)
        out += "; class=" + std::string(kClassNames[static_cast<std::size_t>(klass)]) + " (" + std::to_string(klass) +
               ")";
    if (auto name = code_name(code); !name.empty())
        out += "; code=" + std::string(name) + " (" + std::to_string(code) + ")";
    return out;
}

std::string oid_hex(const git_oid& oid) {
    // One byte more than the hex digits, for the ending zero that git_oid_tostr writes.
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

}  // namespace quorvy::git_sync
