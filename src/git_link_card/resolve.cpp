#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "git_link_card/git_link_card.hpp"
#include "git_link_card/local.hpp"
#include "git_link_card/readers.hpp"

namespace quorvy::git_link_card {

namespace {

// Bitbucket's avatar CDN and the shared image hosts; a forge's own host is
// allowed besides these.
constexpr std::string_view kGithubAvatarHost = "avatars.githubusercontent.com";
constexpr std::string_view kAvatarHosts[] = {
    kGitlabHost, kCodebergHost, kBitbucketHost, "www.gravatar.com", "secure.gravatar.com", kGithubAvatarHost,
    "avatar-management--avatars.us-west-2.prod.public.atl-paas.net"};

std::string host_of_server(std::string_view server) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!server.starts_with(scheme)) continue;
        std::string_view rest = server.substr(scheme.size());
        return common::ascii_lower(rest.substr(0, rest.find('/')));
    }
    return {};
}

struct Candidate {
    std::string api_base;
    Auth auth;
};

std::expected<LinkCard, FetchErr> read_with(Fetch& f, const Target& t, const LinkRequest& r, const Auth& auth) {
    switch (t.provider) {
        case Provider::Github: return github::fetch(f, t, r, auth);
        case Provider::Gitlab: return gitlab::fetch(f, t, r, auth);
        case Provider::Gitea: return gitea::fetch(f, t, r, auth);
        case Provider::Bitbucket: return bitbucket::fetch(f, t, r, auth);
    }
    return std::unexpected(FetchErr::not_found());
}

void add_avatar(Fetch& f, LinkCard& card, const LinkRequest& req) {
    if (!card.author || !card.author->avatar_src) return;
    std::string src = std::move(*card.author->avatar_src);
    card.author->avatar_src.reset();
    auto address = avatar_address(src, req);
    if (!address) return;
    if (auto image = f.image(*address))
        card.author->avatar = "data:" + image->content_type + ";base64," + common::base64::encode(image->bytes);
}

}  // namespace

std::expected<Target, std::string> classify(const LinkRequest& req, const Accounts& accounts) {
    std::vector<const ConnectedHost*> matching;
    for (const ConnectedHost& h : accounts.hosts)
        if (host_of_server(h.server) == req.host) matching.push_back(&h);

    Target t;
    t.host = req.host;
    std::optional<Provider> provider;
    if (req.host == kGithubHost) provider = Provider::Github;
    else if (req.host == kGitlabHost) provider = Provider::Gitlab;
    else if (req.host == kBitbucketHost) provider = Provider::Bitbucket;
    if (provider) {
        t.provider = *provider;
        t.api_base = request::api_base(*provider, "https://" + req.host, true);
        for (const ConnectedHost* h : matching)
            if (h->provider == *provider) t.accounts.push_back({h->id, t.api_base});
    } else {
        if (matching.empty() || matching.front()->provider == Provider::Bitbucket)
            return std::unexpected(std::string(kHostNotAllowed));
        t.provider = matching.front()->provider;
        t.api_base = request::api_base(t.provider, matching.front()->server, false);
        for (const ConnectedHost* h : matching)
            if (h->provider == t.provider) t.accounts.push_back({h->id, request::api_base(t.provider, h->server, false)});
    }
    if (t.provider != Provider::Gitlab && req.owner.find('/') != std::string::npos)
        return std::unexpected(request::bad("repository"));
    return t;
}

std::optional<std::string> avatar_address(const std::string& src, const LinkRequest& req) {
    constexpr std::string_view kHttps = "https://";
    if (!std::string_view(src).starts_with(kHttps)) return std::nullopt;
    std::string_view rest = std::string_view(src).substr(kHttps.size());
    const std::string host = common::ascii_lower(rest.substr(0, rest.find_first_of("#/?")));
    if (host.find('@') != std::string::npos) return std::nullopt;
    bool allowed = host == req.host;
    for (std::string_view h : kAvatarHosts) allowed = allowed || host == h;
    if (!allowed) return std::nullopt;
    if (src.find(kGithubAvatarHost) != std::string::npos)
        return src + (src.find('?') == std::string::npos ? "?" : "&") + "s=64";
    return src;
}

std::expected<LinkCard, std::string> resolve(framework::AppHandle& app, const RawRequest& raw) {
    auto req = request::validate(raw);
    if (!req) return std::unexpected(req.error());
    const Accounts accounts = accounts::load(app);
    auto target = classify(*req, accounts);
    if (!target) return std::unexpected(target.error());

    if (req->kind == "commit")
        if (auto card = local::read_commit(app, *req)) return std::move(*card);

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < target->accounts.size() && i < 2; ++i)
        if (auto token = accounts.token(app, target->accounts[i].id))
            candidates.push_back({target->accounts[i].api_base, Auth{std::move(*token)}});
    candidates.push_back({target->api_base, Auth::none()});
    if (candidates.size() > 2) candidates.resize(2);

    auto shared = fetch::shared();
    if (!shared) return std::unexpected(shared.error());
    CardFetch fetcher(**shared, std::chrono::steady_clock::now() + fetch::kCardLimit);
    std::optional<FetchErr> last;
    for (const Candidate& c : candidates) {
        Target attempt = *target;
        attempt.api_base = c.api_base;
        auto card = read_with(fetcher, attempt, *req, c.auth);
        if (card) {
            add_avatar(fetcher, *card, *req);
            return std::move(*card);
        }
        const auto kind = card.error().kind();
        if (kind != FetchErr::Kind::NotFound && kind != FetchErr::Kind::Unauthorized)
            return std::unexpected(card.error().code());
        last = card.error();
    }
    return std::unexpected(last ? last->code() : FetchErr::not_found().code());
}

}  // namespace quorvy::git_link_card
