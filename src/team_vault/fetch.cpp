#include <atomic>

#include "common/bounded_read.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "http_client/client.hpp"
#include "http_client/request_record.hpp"
#include "sync/engine/engine.hpp"
#include "team_vault/team_vault.hpp"

namespace quorvy::team_vault {

namespace {

std::atomic<bool> loopback_http{false};

class Collect final : public http_request::ResponseSink {
public:
    std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
    std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
    common::BoundedBody body{kMaxAnswerBytes, "team vault answer is larger than 1 MiB"};
};

}  // namespace

void test_hooks::allow_loopback_http(bool allow) { loopback_http = allow; }

std::expected<Json, std::string> fetch_item(framework::AppHandle& app, const TeamItemRef& ref) {
    auto* engine = app.try_state<sync::engine::EngineState>();
    std::optional<sync::engine::AuthCfg> auth = engine ? engine->auth() : std::nullopt;
    if (!auth) return std::unexpected(std::string("team vault: not signed in"));
    const std::string url = item_url(auth->base_url, ref.team_id, ref.item_id);
    const std::string scheme = common::ascii_lower(url.substr(0, url.find("://")));
    const bool local_http =
        scheme == "http" && loopback_http.load() && http_request::is_loopback_host(http_request::target_host(url));
    if (scheme != "https" && !local_http)
        return std::unexpected(std::string("team vault: the account server does not use https"));

    http_request::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(20);
    settings.redirect_rule = http_request::no_redirects();
    settings.cookie_store = false;
    auto client = http_request::Client::build(std::move(settings));
    if (!client) return std::unexpected("team vault unreachable: " + client.error());

    http_request::OutgoingRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + std::string(auth->token.view()));
    req.headers.emplace_back("X-Client-Id", auth->client_id);
    req.headers.emplace_back("Accept", "application/json");
    Collect sink;
    auto head = client->send(std::move(req), sink, std::chrono::seconds(20));
    if (!head) {
        const auto& f = head.error();
        if (f.kind == http_request::SendFailure::Kind::Sink) return std::unexpected(f.error.message);
        return std::unexpected("team vault unreachable: " + f.error.message);
    }
    if (head->status < 200 || head->status > 299) return std::unexpected(http_error_message(head->status, sink.body.bytes()));
    // Within the common depth limit: the item is copied and compared later.
    auto parsed = common::parse_json(sink.body.bytes());
    if (!parsed) return std::unexpected("team vault sent an unreadable response: " + parsed.error());
    return std::move(*parsed);
}

std::expected<std::optional<vault::SshCredentials>, std::string> ssh_credentials_for_conn(framework::AppHandle& app,
                                                                                         std::string_view id) {
    if (id.size() < 5 || !id.starts_with("team:")) return std::optional<vault::SshCredentials>{};
    auto ref = parse_team_item_key(id);
    if (!ref) return std::unexpected(std::string(kMalformedId));
    auto item = fetch_item(app, *ref);
    if (!item) return std::unexpected(item.error());
    auto creds = ssh_credentials_from_item(*item);
    if (!creds) return std::unexpected(creds.error());
    return std::optional<vault::SshCredentials>(std::move(*creds));
}

}  // namespace quorvy::team_vault
