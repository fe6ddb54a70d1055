#include "git_link_card/accounts.hpp"

#include <filesystem>
#include <sstream>

#include "common/atomic_write.hpp"
#include "common/json_read.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::git_link_card {

namespace {

std::string token_key(std::string_view id) { return "token:" + std::string(id); }

std::optional<common::SecretBytes> stored_token(framework::AppHandle& app, std::string_view id) {
    auto got = secure_storage::backend_get(app, kTokenNamespace, token_key(id));
    if (!got || !*got || (*got)->empty()) return std::nullopt;
    common::SecretBytes out(**got);
    common::wipe((*got)->data(), (*got)->size());
    return out;
}

std::string owner_of(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    if (!db) return std::string(sync::kLocalAccountId);
    auto owner = db->current_owner();
    if (!owner || !*owner || (*owner)->is_local()) return std::string(sync::kLocalAccountId);
    return (*owner)->user_id();
}

Json read_settings(const std::optional<std::filesystem::path>& file) {
    if (!file) return Json::object();
    // At most 16 MiB: the settings this program wrote.
    fs_guard::RegularFileStream in(*file, std::uint64_t{16} << 20);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::parse_json(text.str());
    return parsed ? std::move(*parsed) : Json::object();
}

// The built-in connection's token is kept in secure storage: one found in the
// plaintext file moves there and is blanked in the file. Until the move
// succeeds (for example while the vault is locked) the file's token serves.
std::optional<common::SecretBytes> builtin_token_of(framework::AppHandle& app, Json& settings,
                                                    const std::optional<std::filesystem::path>& file,
                                                    const std::string& owner) {
    const Json* github = settings.contains("github") ? &settings["github"] : nullptr;
    if (!github || !github->is_object()) return std::nullopt;
    auto space = github->find("space");
    if (space == github->end() || !space->is_string() || space->get<std::string>() != owner) return std::nullopt;
    if (auto plain = accounts::builtin_github_token(settings, owner)) {
        common::SecretBytes token(*plain);
        common::wipe(plain->data(), plain->size());
        if (file && secure_storage::backend_set(app, kTokenNamespace, token_key(kBuiltinGithubId), token.view())) {
            Json blanked = settings;
            blanked["github"]["token"] = "";
            if (common::write_atomic(*file, blanked.dump(2))) settings = std::move(blanked);
        }
        return token;
    }
    return stored_token(app, kBuiltinGithubId);
}

}  // namespace

std::optional<common::SecretBytes> Accounts::token(framework::AppHandle& app, std::string_view id) const {
    if (id == kBuiltinGithubId) return builtin_token;
    return stored_token(app, id);
}

std::optional<std::filesystem::path> accounts::settings_file(framework::AppHandle& app) {
    auto dir = sync::app_local_data_dir(app);
    if (!dir) return std::nullopt;
    return *dir / "app-settings" / "accounts.json";
}

std::optional<std::string> accounts::builtin_github_token(const Json& settings, std::string_view owner) {
    if (!settings.is_object()) return std::nullopt;
    auto github = settings.find("github");
    if (github == settings.end() || !github->is_object()) return std::nullopt;
    auto space = github->find("space");
    auto token = github->find("token");
    if (space == github->end() || !space->is_string() || space->get<std::string>() != owner) return std::nullopt;
    if (token == github->end() || !token->is_string() || token->get<std::string>().empty()) return std::nullopt;
    return token->get<std::string>();
}

bool accounts::server_allowed(std::string_view server) {
    if (server.starts_with("https://")) return true;
    if (!server.starts_with("http://")) return false;
    std::string_view authority = server.substr(7);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Accounts accounts::load(framework::AppHandle& app) {
    Accounts out;
    const auto file = settings_file(app);
    out.settings = read_settings(file);
    if (!out.settings.is_object()) out.settings = Json::object();
    out.owner = owner_of(app);

    out.builtin_token = builtin_token_of(app, out.settings, file, out.owner);
    if (out.builtin_token)
        out.hosts.push_back({std::string(kBuiltinGithubId), "https://" + std::string(kGithubHost), Provider::Github});

    auto list = out.settings.find("gitAccounts");
    if (list == out.settings.end() || !list->is_array()) return out;
    for (const Json& e : *list) {
        if (!e.is_object()) continue;
        auto space = e.find("space");
        std::string owner = space != e.end() && space->is_string() ? space->get<std::string>()
                                                                     : std::string(sync::kLocalAccountId);
        if (owner != out.owner) continue;
        auto id = e.find("id");
        auto provider = e.find("provider");
        auto server = e.find("server");
        if (id == e.end() || !id->is_string()) continue;
        if (provider == e.end() || !provider->is_string()) continue;
        auto p = provider_named(provider->get<std::string>());
        if (!p) continue;
        if (server == e.end() || !server->is_string() || !server_allowed(server->get<std::string>())) continue;
        std::string address = server->get<std::string>();
        while (address.ends_with('/')) address.pop_back();
        out.hosts.push_back({id->get<std::string>(), std::move(address), *p});
    }
    return out;
}

}  // namespace quorvy::git_link_card
