// A repository address as typed: the owner/repo shorthand, then a public https
// address with an optional branch and sub-folder of a tree or blob address.
#include "agent_skills/agent_skills.hpp"
#include "common/text.hpp"

namespace quorvy::agent_skills {
namespace {

// Turns a typed repository address into a clone address with an optional branch and sub-folder.
// parse_source trims the text, expands a bare owner/repo pair with the given host, then checks
// scheme, host and path in that order, returning the first failure as a message for the user. All
// path cutting goes through split, whose pieces are views into the text it was given, so that text
// must outlive them. With keep_empty set, "a//b" gives three pieces, without it two.
std::vector<std::string_view> split(std::string_view text, bool keep_empty) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = text.find('/');
        const std::string_view piece = text.substr(0, slash);
        if (keep_empty || !piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

// The number of components the text has read as a relative file path.
std::size_t component_count(std::string_view text) {
    std::size_t count = text.starts_with('/') ? 1 : 0;
    for (std::string_view piece : split(text, false))
        if (piece != "." || count == 0) ++count;
    return count;
}

bool is_shorthand(std::string_view text) {
    if (component_count(text) != 2 || text.find(':') != std::string_view::npos || text.starts_with('.')) return false;
    // Counting skips empty pieces, so "a//b" and "/a" get this far; keeping the empties here turns
    // them down.
    for (std::string_view piece : split(text, true))
        if (piece.empty()) return false;
    return true;
}

}  // namespace

Result<RepoAddress> parse_source(std::string_view source, std::string_view forge_host) {
    std::string_view text = common::trim_unicode_space(source);
    while (text.ends_with('/')) text.remove_suffix(1);
    // Kept as a named string because rest, host, pieces and repo below are all views into it.
    const std::string address =
        is_shorthand(text) ? "https://" + std::string(forge_host) + "/" + std::string(text) : std::string(text);
    constexpr std::string_view kScheme = "https://";
    if (!std::string_view(address).starts_with(kScheme))
        return std::unexpected("Use a public https address, like https://" + std::string(forge_host) + "/owner/repo.");
    const std::string_view rest = std::string_view(address).substr(kScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(std::string("That address has no repository path."));
    const std::string_view host = rest.substr(0, slash);
    if (host.find('@') != std::string_view::npos || host.find(' ') != std::string_view::npos)
        return std::unexpected(std::string(
            "Leave user names and passwords out of the address; only public repositories install here."));
    // Dropping empty pieces lets doubled slashes pass: "host//owner/repo" still yields owner and
    // repo.
    const auto pieces = split(rest.substr(slash + 1), false);
    bool dotted = false;
    for (std::string_view p : pieces) dotted = dotted || p == "." || p == "..";
    if (pieces.size() < 2 || dotted) return std::unexpected(std::string("That address has no owner/repository."));
    std::string_view repo = pieces[1];
    while (repo.ends_with(".git")) repo.remove_suffix(4);
    RepoAddress out;
    out.repo = "https://" + std::string(host) + "/" + std::string(pieces[0]) + "/" + std::string(repo);
    // For owner/repo/tree/main/skills/pdf, piece 3 is the branch "main" and pieces 4 onward join
    // to "skills/pdf".
    if (pieces.size() >= 4 && (pieces[2] == "tree" || pieces[2] == "blob")) {
        out.branch = std::string(pieces[3]);
        std::string sub;
        for (std::size_t i = 4; i < pieces.size(); ++i) sub += (sub.empty() ? "" : "/") + std::string(pieces[i]);
        std::string_view s = sub;
        // A link to the skill file means its folder: "skills/pdf/SKILL.md" loses nine characters
        // and leaves "skills/pdf".
        if (s.ends_with("/SKILL.md"))
            s.remove_suffix(9);
        else if (s.ends_with("SKILL.md"))
            s.remove_suffix(8);
        while (s.ends_with('/')) s.remove_suffix(1);
        // A bare "SKILL.md" leaves nothing, so sub_folder stays unset rather than holding an empty
        // string.
        if (!s.empty()) out.sub_folder = std::string(s);
    }
    return out;
}

}  // namespace quorvy::agent_skills
