/*
 * Turns a link's raw JSON into a checked LinkRequest and supplies the pieces from which API
 * addresses are built. The JSON reader only handles field types; validate then trims, normalises
 * and checks the values and keeps just those that belong to the kind. Readers rely on this order,
 * because they place owner, repository and commit id in URLs unencoded, while branch names may
 * hold other characters and go through enc.
 */
#include "git_link_card/request.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quorvy::common {

Result<git_link_card::RawRequest> FromJson<git_link_card::RawRequest>::read(const Json& v) {
    // The object check comes first so that a wrong top-level type gets its own error. If a field
    // cannot be read, the partly filled request is dropped and that error returned.
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    git_link_card::RawRequest r;
    if (auto ok = read_fields(v, field_into("provider", r.provider), field_into("host", r.host),
                              field_into("owner", r.owner), field_into("repo", r.repo), field_into("kind", r.kind),
                              field_into("number", r.number), field_into("sha", r.sha),
                              field_into("branch", r.branch), field_into("base", r.base),
                              field_into("head", r.head));
        !ok)
        return std::unexpected(ok.error());
    return r;
}

}  // namespace quorvy::common

namespace quorvy::git_link_card {

std::string_view provider_name(Provider p) {
    switch (p) {
        case Provider::Github: return "github";
        case Provider::Gitlab: return "gitlab";
        case Provider::Gitea: return "gitea";
        case Provider::Bitbucket: return "bitbucket";
    }
    // Reached only for a value outside the enumeration, which the switch does not cover.
    return "github";
}

// Compares against provider_name, so each spelling is kept in one place. The match is exact:
// "github" is found, "GitHub" is not.
std::optional<Provider> provider_named(std::string_view name) {
    for (Provider p : {Provider::Github, Provider::Gitlab, Provider::Gitea, Provider::Bitbucket})
        if (provider_name(p) == name) return p;
    return std::nullopt;
}

namespace request {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects lower-case input; validate lowers the host before calling. "git.local:8443" passes,
// while an empty port, a slash, an "@" or a bracketed IPv6 address is refused, so a host cannot
// bring a path or user into the URL.
bool valid_host(std::string_view host) {
    std::string_view name = host;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
        name = host.substr(0, colon);
    }
    if (name.empty() || name.size() > 253) return false;
    if (name.front() == '-' || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.';
    });
}

// The allowed characters are ones enc would leave unchanged, which is why segments can go into a
// path as they are. "." and ".." are refused because URL handling would resolve them as directory
// steps.
bool valid_segment(std::string_view s) {
    if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Allows nested groups of up to 10 segments, such as "group/sub/team". A leading, trailing or
// doubled slash produces an empty segment, which valid_segment refuses.
bool valid_owner(std::string_view owner) {
    std::size_t segments = 0;
    for (std::size_t start = 0;;) {
        auto slash = owner.find('/', start);
        if (++segments > 10) return false;
        if (!valid_segment(owner.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_space(text)); }

}  // namespace

std::string bad(std::string_view part) { return "link_refused: " + std::string(part); }

// Follows Git's own naming rules in part and is stricter in places, refusing "#" and "%" too. A
// slash inside is fine, as in "feature/login", but not at either end. A leading "-" is refused
// because it reads as an option.
bool valid_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > 255 || ref.find("..") != std::string_view::npos) return false;
    if (ref.front() == '/' || ref.front() == '-' || ref.back() == '/') return false;
    for (std::size_t at = 0; at < ref.size();) {
        auto step = common::utf8_step(ref, at);
        if (step.kind == common::Utf8Step::Kind::Valid) {
            char32_t c = step.code_point;
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
            // The range test must precede the cast: U+0123 cut to one byte would be 0x23, "#", and
            // a valid letter would be refused.
            if (c < 0x80 && std::string_view(" #%*:?[\\^~").find(static_cast<char>(c)) != std::string_view::npos)
                return false;
        }
        at += step.length;
    }
    return true;
}

// Self-hosted GitHub serves its API below the web address, the public one at a fixed base. GitLab
// and Gitea derive it from the web address in both cases, and Bitbucket ignores that address.
std::string api_base(Provider provider, std::string_view web_base, bool is_public) {
    switch (provider) {
        case Provider::Github: return is_public ? std::string(kGithubApi) : std::string(web_base) + "/api/v3";
        case Provider::Gitlab: return std::string(web_base) + "/api/v4";
        case Provider::Gitea: return std::string(web_base) + "/api/v1";
        case Provider::Bitbucket: return std::string(kBitbucketApi);
    }
    return {};
}

// Percent-encodes byte by byte, slash included, so the result fits in one path segment or query
// value: "fix/a b" becomes "fix%2Fa%20b", and the two UTF-8 bytes of "é" become "%C3%A9".
std::string enc(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep the table index in range; a negative char shifted right would index
    // before the table.
    for (unsigned char c : text) {
        if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Accepts shortened ids from 7 digits as well as full SHA-1 (40) and SHA-256 (64) ids, in either
// letter case.
bool is_commit_id(std::string_view text) {
    return text.size() >= 7 && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return common::hex_value(c) >= 0; });
}

// Stops at the first failing part and names it in the error. On success the host and commit id are
// lower case, and only the fields of the given kind are set: a "pr" request that also carries a
// branch loses the branch.
std::expected<LinkRequest, std::string> validate(const RawRequest& raw) {
    LinkRequest r;
    auto provider = provider_named(trimmed(raw.provider));
    if (!provider) return std::unexpected(bad("unknown provider"));
    r.provider = *provider;

    r.host = common::ascii_lower(common::trim_unicode_space(raw.host));
    if (!valid_host(r.host)) return std::unexpected(bad("host"));

    r.owner = trimmed(raw.owner);
    if (!valid_owner(r.owner)) return std::unexpected(bad("repository"));
    // The suffix is removed before the check, so "app.git" becomes "app", and a bare ".git"
    // becomes empty and is refused.
    r.repo = trimmed(raw.repo);
    while (r.repo.ends_with(".git")) r.repo.resize(r.repo.size() - 4);
    if (!valid_segment(r.repo)) return std::unexpected(bad("repository"));

    static constexpr std::string_view kKinds[] = {"pr", "issue", "commit", "branch", "compare"};
    // Unlike the other texts, the kind is not trimmed and must match exactly.
    if (std::find(std::begin(kKinds), std::end(kKinds), raw.kind) == std::end(kKinds))
        return std::unexpected(bad("kind"));
    r.kind = raw.kind;

    if (r.kind == "pr" || r.kind == "issue") {
        if (!raw.number || *raw.number < 1 || *raw.number > kMaxNumber) return std::unexpected(bad("number"));
        r.number = raw.number;
    } else if (r.kind == "commit") {
        // A missing value is treated like an empty one, so the form check refuses both; branch,
        // base and head work the same way.
        std::string sha = trimmed(raw.sha.value_or(""));
        if (!is_commit_id(sha)) return std::unexpected(bad("sha"));
        r.sha = common::ascii_lower(sha);
    } else if (r.kind == "branch") {
        std::string branch = trimmed(raw.branch.value_or(""));
        if (!valid_ref(branch)) return std::unexpected(bad("branch"));
        r.branch = std::move(branch);
    } else {
        std::string base = trimmed(raw.base.value_or(""));
        if (!valid_ref(base)) return std::unexpected(bad("base"));
        std::string head = trimmed(raw.head.value_or(""));
        if (!valid_ref(head)) return std::unexpected(bad("head"));
        r.base = std::move(base);
        r.head = std::move(head);
    }
    return r;
}

}  // namespace request

}  // namespace quorvy::git_link_card
