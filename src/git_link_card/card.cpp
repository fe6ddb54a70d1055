#include "git_link_card/card.hpp"

#include "common/text.hpp"

namespace quorvy::git_link_card {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json to_json(const Author& a) {
    Json o = Json::object();
    o["login"] = a.login;
    o["name"] = a.name;
    o["avatar"] = or_null(a.avatar);
    return o;
}

Json to_json(const BranchInfo& b) {
    Json o = Json::object();
    o["name"] = b.name;
    o["base"] = or_null(b.base);
    o["ahead"] = or_null(b.ahead);
    o["behind"] = or_null(b.behind);
    if (b.pr) {
        Json pr = Json::object();
        pr["number"] = b.pr->number;
        pr["title"] = b.pr->title;
        pr["state"] = b.pr->state;
        o["pr"] = std::move(pr);
    } else {
        o["pr"] = nullptr;
    }
    return o;
}

}  // namespace

Json to_json(const LinkCard& c) {
    Json o = Json::object();
    o["kind"] = c.kind;
    o["provider"] = c.provider;
    o["source"] = c.source;
    o["repo"] = c.repo;
    o["number"] = or_null(c.number);
    o["sha"] = or_null(c.sha);
    o["title"] = c.title;
    o["state"] = or_null(c.state);
    o["ci"] = or_null(c.ci);
    o["author"] = c.author ? to_json(*c.author) : Json(nullptr);
    o["createdAt"] = or_null(c.created_at);
    o["createdAtMs"] = or_null(c.created_at_ms);
    o["additions"] = or_null(c.additions);
    o["deletions"] = or_null(c.deletions);
    o["filesChanged"] = or_null(c.files_changed);
    o["branch"] = c.branch ? to_json(*c.branch) : Json(nullptr);
    return o;
}

std::string card::first_line(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_space(line);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < line.size(); ++chars) {
        if (chars == kTitleChars) return std::string(line.substr(0, at)) + "\u2026";
        at += common::utf8_step(line, at).length;
    }
    return std::string(line);
}

}  // namespace quorvy::git_link_card
