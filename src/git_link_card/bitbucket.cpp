// Bitbucket Cloud REST API (version 2.0) cards.
#include <string>

#include "common/text.hpp"
#include "git_link_card/jv.hpp"
#include "git_link_card/readers.hpp"

namespace quorvy::git_link_card::bitbucket {

namespace {

using request::enc;

std::string root(const Target& t, const LinkRequest& r) {
    return t.api_base + "/repositories/" + r.owner + "/" + r.repo;
}

}  // namespace

std::optional<Author> user(const Json& v, const std::string& key) {
    auto name = jv::s(v, key + ".display_name");
    if (!name) return std::nullopt;
    Author a;
    a.login = jv::s(v, key + ".nickname").value_or("");
    a.name = *name;
    a.avatar_src = jv::s(v, key + ".links.avatar.href");
    return a;
}

std::string pr_state(const Json& v) {
    auto state = jv::s(v, "state");
    if (state == "MERGED") return "merged";
    if (state == "DECLINED" || state == "SUPERSEDED") return "closed";
    if (jv::b(v, "draft")) return "draft";
    return "open";
}

std::string main_url(const Target& t, const LinkRequest& r) {
    const std::string base = root(t, r);
    const std::string number = std::to_string(r.number.value_or(0));
    if (r.kind == "pr") return base + "/pullrequests/" + number;
    if (r.kind == "issue") return base + "/issues/" + number;
    if (r.kind == "commit") return base + "/commit/" + r.sha.value_or("");
    if (r.kind == "branch") return base + "/refs/branches/" + enc(r.branch.value_or(""));
    return base;
}

std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth) {
    auto main = f.json(main_url(t, r), auth);
    if (!main) return std::unexpected(main.error());
    const Json& v = *main;
    LinkCard c = base_card(r, Provider::Bitbucket);
    if (r.kind == "pr") {
        c.number = jv::n(v, "id").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        c.state = pr_state(v);
        c.author = user(v, "author");
        c.created_at = jv::s(v, "created_on");
    } else if (r.kind == "issue") {
        c.number = jv::n(v, "id").value_or(r.number.value_or(0));
        c.title = jv::s(v, "title").value_or("");
        auto state = jv::s(v, "state");
        c.state = state == "new" || state == "open" || state == "on hold" ? "open" : "closed";
        c.author = user(v, "reporter");
        c.created_at = jv::s(v, "created_on");
    } else if (r.kind == "commit") {
        const std::string raw = jv::s(v, "author.raw").value_or("");
        const std::string raw_name(common::trim_unicode_space(std::string_view(raw).substr(0, raw.find('<'))));
        c.sha = jv::s(v, "hash");
        if (!c.sha) c.sha = r.sha;
        c.title = card::first_line(jv::s(v, "message").value_or(""));
        c.author = user(v, "author.user");
        if (!c.author && !raw_name.empty()) c.author = Author{"", raw_name, std::nullopt, std::nullopt};
        c.created_at = jv::s(v, "date");
        if (request::is_commit_id(*c.sha)) {
            if (auto stat = f.json(root(t, r) + "/diffstat/" + *c.sha + "?pagelen=100", auth)) {
                auto values = jv::arr(*stat, "values");
                c.files_changed = jv::n(*stat, "size").value_or(values.size());
                std::uint64_t add = 0, del = 0;
                for (const Json& e : values) {
                    add += jv::n(e, "lines_added").value_or(0);
                    del += jv::n(e, "lines_removed").value_or(0);
                }
                c.additions = add;
                c.deletions = del;
            }
        }
    } else if (r.kind == "branch") {
        const std::string b = r.branch.value_or("");
        std::string unquoted;
        for (char ch : b)
            if (ch != '"') unquoted += ch;
        const std::string query = "source.branch.name=\"" + unquoted + "\" AND state=\"OPEN\"";
        BranchInfo info;
        info.name = b;
        if (auto prs = f.json(root(t, r) + "/pullrequests?pagelen=1&q=" + enc(query), auth)) {
            auto values = jv::arr(*prs, "values");
            if (!values.empty())
                info.pr = PrRef{jv::n(values[0], "id").value_or(0), jv::s(values[0], "title").value_or(""),
                                pr_state(values[0])};
        }
        c.title = b;
        c.branch = std::move(info);
    } else {
        const std::string a = r.base.value_or(""), h = r.head.value_or("");
        c.title = a + "..." + h;
        c.branch = BranchInfo{h, a, std::nullopt, std::nullopt, std::nullopt};
    }
    return c;
}

}  // namespace quorvy::git_link_card::bitbucket
