// Gitea REST API (version 1) cards.
#include "common/text.hpp"
#include "git_link_card/jv.hpp"
#include "git_link_card/readers.hpp"

namespace quorvy::git_link_card::gitea {

namespace {

using request::enc;

// Owner and repo enter the path unencoded. This relies on request::validate, which limits them to
// letters, digits, "-", "." and "_", plus "/" between owner segments.
std::string root(const Target& t, const LinkRequest& r) { return t.api_base + "/repos/" + r.owner + "/" + r.repo; }

// An empty "statuses" list gives no CI value whatever the combined "state" says, so a commit
// without checks is not shown as pending. "error" folds into "failure", and an unlisted state
// gives nothing.
std::optional<std::string> status_ci(const Json& status) {
    if (jv::arr(status, "statuses").empty()) return std::nullopt;
    auto state = jv::s(status, "state").value_or("");
    if (state == "success") return "success";
    if (state == "pending") return "pending";
    if (state == "failure" || state == "error") return "failure";
    return std::nullopt;
}

bool draft_title(const std::string& title) {
    // Lower-casing first lets "WIP: parser" match "wip:". The marker must open the title and keep
    // its punctuation, so "wip parser" and "parser (WIP:)" are not drafts.
    const std::string lower = common::ascii_lower(title);
    return lower.starts_with("wip:") || lower.starts_with("[wip]") || lower.starts_with("draft:");
}

}  // namespace

// The key names the object that holds the account: "user" reads "user.login". Without a login
// there is no author; an empty full name falls back to the login because jv::s treats empty text
// as absent.
std::optional<Author> author(const Json& v, const std::string& key) {
    auto login = jv::s(v, key + ".login");
    if (!login) return std::nullopt;
    Author a;
    a.login = *login;
    a.name = jv::s(v, key + ".full_name").value_or(*login);
    a.avatar_src = jv::s(v, key + ".avatar_url");
    return a;
}

std::string main_url(const Target& t, const LinkRequest& r) {
    const std::string base = root(t, r);
    const std::string number = std::to_string(r.number.value_or(0));
    if (r.kind == "pr") return base + "/pulls/" + number;
    if (r.kind == "issue") return base + "/issues/" + number;
    // The query asks for the totals that fetch reads under "stats" and leaves out the file list
    // and signature check, which it does not use.
    if (r.kind == "commit") return base + "/git/commits/" + r.sha.value_or("") + "?stat=true&files=false&verification=false";
    // A branch link loads the repository itself, since fetch needs its default branch before it
    // can compare anything.
    if (r.kind == "branch") return base;
    return base + "/compare/" + enc(r.base.value_or("")) + "..." + enc(r.head.value_or(""));
}

std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth) {
    auto main = f.json(main_url(t, r), auth);
    if (!main) return std::unexpected(main.error());
    const Json& v = *main;
    LinkCard c = base_card(r, Provider::Gitea);
    if (r.kind == "pr") {
        // The head id comes from the answer, so its form is checked before it becomes part of a
        // URL. A failed status request only leaves ci absent.
        if (auto head = jv::s(v, "head.sha"); head && request::is_commit_id(*head))
            if (auto status = f.json(root(t, r) + "/commits/" + *head + "/status", auth)) c.ci = status_ci(*status);
        c.number = jv::n(v, "number").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        // The order decides the state: a merged or closed pull request keeps that state even when
        // its draft flag or title prefix is still there.
        if (jv::b(v, "merged")) c.state = "merged";
        else if (jv::s(v, "state") == "closed") c.state = "closed";
        else if (jv::b(v, "draft") || draft_title(c.title)) c.state = "draft";
        else c.state = "open";
        c.author = author(v, "user");
        c.created_at = jv::s(v, "created_at");
        c.additions = jv::n(v, "additions");
        c.deletions = jv::n(v, "deletions");
        c.files_changed = jv::n(v, "changed_files");
    } else if (r.kind == "issue") {
        c.number = jv::n(v, "number").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        c.state = jv::s(v, "state") == "closed" ? "closed" : "open";
        c.author = author(v, "user");
        c.created_at = jv::s(v, "created_at");
    } else if (r.kind == "commit") {
        const std::string git_name = jv::s(v, "commit.author.name").value_or("");
        c.author = author(v, "author");
        // The name written in the commit replaces the account's name while login and avatar stay.
        // With no linked account, the author has an empty login and just that name.
        if (c.author && !git_name.empty()) c.author->name = git_name;
        else if (!c.author && !git_name.empty()) c.author = Author{"", git_name, std::nullopt, std::nullopt};
        c.sha = jv::s(v, "sha");
        if (!c.sha) c.sha = r.sha;
        c.title = card::first_line(jv::s(v, "commit.message").value_or(""));
        c.created_at = jv::s(v, "commit.author.date");
        c.additions = jv::n(v, "stats.additions");
        c.deletions = jv::n(v, "stats.deletions");
    } else if (r.kind == "branch") {
        const std::string d = jv::s(v, "default_branch").value_or("");
        const std::string b = r.branch.value_or("");
        BranchInfo info;
        info.name = b;
        if (!d.empty()) info.base = d;
        // "total_commits" counts one direction, so two requests are needed. With default "main"
        // and branch "dev", main...dev gives ahead and dev...main gives behind. A failed one
        // leaves its count absent, and the default branch is not compared with itself.
        if (!d.empty() && d != b) {
            if (auto ahead = f.json(root(t, r) + "/compare/" + enc(d) + "..." + enc(b), auth))
                info.ahead = jv::n(*ahead, "total_commits");
            if (auto behind = f.json(root(t, r) + "/compare/" + enc(b) + "..." + enc(d), auth))
                info.behind = jv::n(*behind, "total_commits");
        }
        c.title = b;
        c.branch = std::move(info);
    } else {
        const std::string a = r.base.value_or(""), h = r.head.value_or("");
        c.title = a + "..." + h;
        c.files_changed = jv::arr(v, "files").size();
        // The head is the branch name and the base its reference point. This answer covers one
        // direction, so behind stays absent.
        c.branch = BranchInfo{h, a, jv::n(v, "total_commits"), std::nullopt, std::nullopt};
    }
    return c;
}

}  // namespace quorvy::git_link_card::gitea
