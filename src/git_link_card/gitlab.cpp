// GitLab REST API (version 4) cards.
#include "git_link_card/jv.hpp"
#include "git_link_card/readers.hpp"

namespace quorvy::git_link_card::gitlab {

namespace {

using request::enc;

// The name falls back to the username when missing or empty. The path is fixed to "author", the
// object used by both merge requests and issues.
std::optional<Author> author(const Json& v) {
    auto username = jv::s(v, "author.username");
    if (!username) return std::nullopt;
    Author a;
    a.login = *username;
    a.name = jv::s(v, "author.name").value_or(*username);
    a.avatar_src = jv::s(v, "author.avatar_url");
    return a;
}

// Works from the project answer and adds up to three optional requests: two comparisons and a
// merge request search. Each failure leaves only its own field absent.
LinkCard branch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth, const Json& project) {
    const std::string b = r.branch.value_or("");
    const std::string d = jv::s(project, "default_branch").value_or("");
    BranchInfo info;
    info.name = b;
    if (!d.empty()) info.base = d;
    if (!d.empty() && d != b) {
        // The compare answer has no counters, so the listed commits are counted, once for each
        // direction. From "main" to "dev" gives ahead; the swapped call gives behind. An answer
        // without a commit list counts as 0, a failed request as absent.
        if (auto ahead = f.json(compare_url(t, r, d, b), auth)) info.ahead = jv::arr(*ahead, "commits").size();
        if (auto behind = f.json(compare_url(t, r, b, d), auth)) info.behind = jv::arr(*behind, "commits").size();
    }
    if (auto mrs = f.json(project_url(t, r) + "/merge_requests?state=opened&per_page=1&source_branch=" + enc(b), auth);
        mrs && mrs->is_array() && !mrs->empty()) {
        const Json& first = (*mrs)[0];
        // "iid" is the number within the project, the one seen in links; GitLab's "id" is a
        // different, instance-wide number.
        info.pr = PrRef{jv::n(first, "iid").value_or(0), jv::s(first, "title").value_or(""), mr_state(first)};
    }
    LinkCard c = base_card(r, Provider::Gitlab);
    c.title = b;
    c.branch = std::move(info);
    return c;
}

}  // namespace

// GitLab takes the whole project path as one URL segment, so its slashes must be encoded: owner
// "group/sub" with repo "app" becomes "group%2Fsub%2Fapp".
std::string project_url(const Target& t, const LinkRequest& r) {
    return t.api_base + "/projects/" + enc(r.owner + "/" + r.repo);
}

// Direction matters: the listed commits are those reachable from "to" but not from "from".
std::string compare_url(const Target& t, const LinkRequest& r, const std::string& from, const std::string& to) {
    return project_url(t, r) + "/repository/compare?from=" + enc(from) + "&to=" + enc(to);
}

std::string main_url(const Target& t, const LinkRequest& r) {
    const std::string p = project_url(t, r);
    const std::string number = std::to_string(r.number.value_or(0));
    if (r.kind == "pr") return p + "/merge_requests/" + number;
    if (r.kind == "issue") return p + "/issues/" + number;
    // The id is inserted unencoded, which relies on validate having accepted only hexadecimal
    // digits.
    if (r.kind == "commit") return p + "/repository/commits/" + r.sha.value_or("");
    if (r.kind == "branch") return p;
    return compare_url(t, r, r.base.value_or(""), r.head.value_or(""));
}

// Final states come before the draft flags, so a closed draft is "closed". A locked merge request
// is shown as closed, and either of the two draft flags is enough.
std::string mr_state(const Json& v) {
    auto state = jv::s(v, "state");
    if (state == "merged") return "merged";
    if (state == "closed" || state == "locked") return "closed";
    if (jv::b(v, "draft") || jv::b(v, "work_in_progress")) return "draft";
    return "open";
}

// Takes an optional so that a missing pipeline passes straight through as no CI value. Statuses
// outside these lists, such as "skipped" or "manual", also give none.
std::optional<std::string> pipeline_state(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    const std::string& s = *status;
    if (s == "success") return "success";
    if (s == "failed" || s == "canceled") return "failure";
    if (s == "running" || s == "pending" || s == "created" || s == "preparing" || s == "scheduled" ||
        s == "waiting_for_resource")
        return "pending";
    return std::nullopt;
}

std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth) {
    auto main = f.json(main_url(t, r), auth);
    if (!main) return std::unexpected(main.error());
    const Json& v = *main;
    LinkCard c = base_card(r, Provider::Gitlab);
    if (r.kind == "pr") {
        c.number = jv::n(v, "iid").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        c.state = mr_state(v);
        // The pipeline is part of the main answer, so CI needs no second request here or for
        // commits.
        c.ci = pipeline_state(jv::s(v, "head_pipeline.status"));
        c.author = author(v);
        c.created_at = jv::s(v, "created_at");
        // GitLab sends this count as text and may cap it, as in "1000+", which jv::n reads as
        // 1000.
        c.files_changed = jv::n(v, "changes_count");
    } else if (r.kind == "issue") {
        c.number = jv::n(v, "iid").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        c.state = jv::s(v, "state") == "closed" ? "closed" : "open";
        c.author = author(v);
        c.created_at = jv::s(v, "created_at");
    } else if (r.kind == "commit") {
        // The commit answer carries a plain name and no account, hence the empty login and absent
        // avatar.
        if (auto name = jv::s(v, "author_name")) c.author = Author{"", *name, std::nullopt, std::nullopt};
        c.sha = jv::s(v, "id");
        if (!c.sha) c.sha = r.sha;
        auto title = jv::s(v, "title");
        c.title = title ? *title : card::first_line(jv::s(v, "message").value_or(""));
        c.ci = pipeline_state(jv::s(v, "last_pipeline.status"));
        c.created_at = jv::s(v, "authored_date");
        // The authored date is preferred; the creation date only stands in when it is missing or
        // empty.
        if (!c.created_at) c.created_at = jv::s(v, "created_at");
        c.additions = jv::n(v, "stats.additions");
        c.deletions = jv::n(v, "stats.deletions");
    } else if (r.kind == "branch") {
        // The helper builds a card of its own, so the one prepared above is discarded for
        // branches.
        return branch(f, t, r, auth, v);
    } else {
        const std::string a = r.base.value_or(""), h = r.head.value_or("");
        c.title = a + "..." + h;
        c.files_changed = jv::arr(v, "diffs").size();
        // Only base to head was loaded, so the commit count fills ahead and behind stays absent.
        c.branch = BranchInfo{h, a, jv::arr(v, "commits").size(), std::nullopt, std::nullopt};
    }
    return c;
}

}  // namespace quorvy::git_link_card::gitlab
