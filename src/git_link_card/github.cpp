// GitHub REST API cards.
#include "git_link_card/jv.hpp"
#include "git_link_card/readers.hpp"

namespace quorvy::git_link_card {

// Shared starting point for the API readers. The kind is copied from the request, so a reader that
// changes the kind must do so in the request or on the card afterwards.
LinkCard base_card(const LinkRequest& req, Provider provider) {
    LinkCard c;
    c.kind = req.kind;
    c.provider = std::string(provider_name(provider));
    c.source = "api";
    c.repo = req.owner + "/" + req.repo;
    return c;
}

namespace github {

namespace {

using request::enc;

std::string root(const Target& t, const LinkRequest& r) { return t.api_base + "/repos/" + r.owner + "/" + r.repo; }

// The login doubles as the display name here; map_commit later replaces the name with the one
// recorded in the commit.
std::optional<Author> author(const Json& v, const std::string& prefix) {
    auto login = jv::s(v, prefix + ".login");
    if (!login) return std::nullopt;
    Author a;
    a.login = *login;
    a.name = *login;
    a.avatar_src = jv::s(v, prefix + ".avatar_url");
    return a;
}

// Builds the card from an already loaded pull request and makes further requests only for CI.
// Missing numbers fall back to the requested one, while missing counts stay absent instead of
// becoming 0.
LinkCard pull(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth, const Json& v) {
    LinkCard c = base_card(r, Provider::Github);
    c.kind = "pr";
    c.number = jv::n(v, "number").value_or(r.number.value_or(0));
    c.title = jv::s(v, "title").value_or("");
    c.state = pr_state(v);
    c.author = author(v, "user");
    c.created_at = jv::s(v, "created_at");
    c.additions = jv::n(v, "additions");
    c.deletions = jv::n(v, "deletions");
    c.files_changed = jv::n(v, "changed_files");
    // Without a well-formed head id no CI request is sent, which also keeps unexpected text from
    // the answer out of the URL.
    if (auto head = jv::s(v, "head.sha"); head && request::is_commit_id(*head)) c.ci = ci_of(f, t, r, *head, auth);
    return c;
}

// Takes the repository answer, not a branch answer, and adds up to two optional requests: a
// comparison with the default branch and a search for an open pull request. Failure of either
// leaves its fields absent.
LinkCard branch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth, const Json& repo) {
    const std::string b = r.branch.value_or("");
    const std::string d = jv::s(repo, "default_branch").value_or("");
    BranchInfo info;
    info.name = b;
    if (!d.empty()) info.base = d;
    // One comparison gives both directions. If "dev" has 3 commits that "main" lacks and misses 2
    // of its commits, main...dev yields ahead 3 and behind 2. The single-item page suffices
    // because only the counters are read.
    if (!d.empty() && d != b) {
        if (auto cmp = f.json(root(t, r) + "/compare/" + enc(d) + "..." + enc(b) + "?per_page=1", auth)) {
            info.ahead = jv::n(*cmp, "ahead_by");
            info.behind = jv::n(*cmp, "behind_by");
        }
    }
    // The head filter has the form owner:branch, and enc turns its colon into "%3A" and any slash
    // in the branch into "%2F". An empty array means no open pull request, so the element access
    // below is guarded.
    if (auto prs = f.json(root(t, r) + "/pulls?state=open&per_page=1&head=" + enc(r.owner + ":" + b), auth);
        prs && prs->is_array() && !prs->empty()) {
        const Json& first = (*prs)[0];
        info.pr = PrRef{jv::n(first, "number").value_or(0), jv::s(first, "title").value_or(""), pr_state(first)};
    }
    LinkCard c = base_card(r, Provider::Github);
    c.title = b;
    c.branch = std::move(info);
    return c;
}

// Needs no request of its own, since main_url already loaded the comparison. The card has no CI
// value and no pull request reference.
LinkCard compare(const LinkRequest& r, const Json& v) {
    const std::string a = r.base.value_or(""), h = r.head.value_or("");
    LinkCard c = base_card(r, Provider::Github);
    c.title = a + "..." + h;
    auto files = jv::arr(v, "files");
    c.files_changed = files.size();
    // Line totals are summed only over files in the answer, a file without counts adding 0. With
    // no files listed the totals stay absent, so "unknown" is not shown as zero changes.
    if (!files.empty()) {
        std::uint64_t add = 0, del = 0;
        for (const Json& file : files) {
            add += jv::n(file, "additions").value_or(0);
            del += jv::n(file, "deletions").value_or(0);
        }
        c.additions = add;
        c.deletions = del;
    }
    c.branch = BranchInfo{h, a, jv::n(v, "ahead_by"), jv::n(v, "behind_by"), std::nullopt};
    return c;
}

}  // namespace

std::string main_url(const Target& t, const LinkRequest& r) {
    const std::string base = root(t, r);
    const std::string number = std::to_string(r.number.value_or(0));
    if (r.kind == "pr") return base + "/pulls/" + number;
    if (r.kind == "issue") return base + "/issues/" + number;
    if (r.kind == "commit") return base + "/commits/" + r.sha.value_or("");
    if (r.kind == "branch") return base;
    // Base and head are encoded separately so that the "..." between them stays literal: "main"
    // and "fix/a" give "main...fix%2Fa".
    return base + "/compare/" + enc(r.base.value_or("")) + "..." + enc(r.head.value_or("")) + "?per_page=1";
}

// Also used on entries of a pull request list, where "merged" can be missing, so a non-null
// "merged_at" counts as merged too. Merged is tested before closed because GitHub reports merged
// pull requests as closed.
std::string pr_state(const Json& v) {
    if (jv::b(v, "merged") || jv::s(v, "merged_at")) return "merged";
    if (jv::s(v, "state") == "closed") return "closed";
    if (jv::b(v, "draft")) return "draft";
    return "open";
}

// Tries check runs first and falls back to the commit's combined status when that request fails or
// lists no runs. The two sources are not mixed: one check run is enough for the statuses to be
// ignored.
std::optional<std::string> ci_of(Fetch& f, const Target& t, const LinkRequest& r, const std::string& ref,
                                 const Auth& auth) {
    const std::string commit = root(t, r) + "/commits/" + ref;
    if (auto runs = f.json(commit + "/check-runs?per_page=100", auth)) {
        auto list = jv::arr(*runs, "check_runs");
        if (!list.empty()) {
            bool pending = false, failed = false;
            for (const Json& run : list) {
                // A missing status also counts as pending, because an absent optional differs from
                // "completed".
                if (jv::s(run, "status") != "completed") pending = true;
                auto conclusion = jv::s(run, "conclusion").value_or("");
                if (conclusion == "failure" || conclusion == "timed_out" || conclusion == "cancelled" ||
                    conclusion == "action_required" || conclusion == "startup_failure")
                    failed = true;
            }
            // Pending outranks failure: one failed run and one still running give "pending".
            // Conclusions outside the list above, such as "skipped" or "neutral", do not fail the
            // result.
            return pending ? "pending" : failed ? "failure" : "success";
        }
    }
    auto status = f.json(commit + "/status", auth);
    // GitHub reports "pending" for a commit without statuses, so the list is checked before the
    // state is trusted.
    if (!status || jv::arr(*status, "statuses").empty()) return std::nullopt;
    auto state = jv::s(*status, "state").value_or("");
    if (state == "success") return "success";
    if (state == "failure" || state == "error") return "failure";
    if (state == "pending") return "pending";
    return std::nullopt;
}

LinkCard map_commit(const LinkRequest& r, const Json& v) {
    LinkCard c = base_card(r, Provider::Github);
    c.author = author(v, "author");
    // The commit's own name wins over the login. A commit whose author has no linked account still
    // gets an author, with an empty login.
    if (auto name = jv::s(v, "commit.author.name")) {
        if (c.author) c.author->name = *name;
        else c.author = Author{"", *name, std::nullopt, std::nullopt};
    }
    c.sha = jv::s(v, "sha");
    if (!c.sha) c.sha = r.sha;
    c.title = card::first_line(jv::s(v, "commit.message").value_or(""));
    c.created_at = jv::s(v, "commit.author.date");
    c.additions = jv::n(v, "stats.additions");
    c.deletions = jv::n(v, "stats.deletions");
    // Reads the array through the pointer to get its size without copying the entries. A missing
    // list leaves the count absent, whereas an empty one gives 0.
    if (const Json* files = jv::at(v, "files"); files && files->is_array()) c.files_changed = files->size();
    return c;
}

std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth) {
    auto main = f.json(main_url(t, r), auth);
    if (!main) return std::unexpected(main.error());
    const Json& v = *main;
    if (r.kind == "pr") return pull(f, t, r, auth, v);
    if (r.kind == "issue") {
        // GitHub serves pull requests under the issue address too, marked by a "pull_request"
        // object. The request is then repeated as "pr", which loads the fuller answer; the
        // recursion goes one level deep because that kind returns earlier.
        if (const Json* pr = jv::at(v, "pull_request"); pr && !pr->is_null()) {
            LinkRequest as_pr = r;
            as_pr.kind = "pr";
            return fetch(f, t, as_pr, auth);
        }
        LinkCard c = base_card(r, Provider::Github);
        c.number = jv::n(v, "number").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        c.state = jv::s(v, "state") == "closed" ? "closed" : "open";
        c.author = author(v, "user");
        c.created_at = jv::s(v, "created_at");
        return c;
    }
    if (r.kind == "commit") {
        LinkCard c = map_commit(r, v);
        // The check uses the id from the answer when there is one, so a link with a shortened id
        // normally queries CI with the full id.
        if (c.sha && request::is_commit_id(*c.sha)) c.ci = ci_of(f, t, r, *c.sha, auth);
        return c;
    }
    if (r.kind == "branch") return branch(f, t, r, auth, v);
    return compare(r, v);
}

}  // namespace github

}  // namespace quorvy::git_link_card
