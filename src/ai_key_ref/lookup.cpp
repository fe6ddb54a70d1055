/*
 * Finds the vault entry behind each provider placeholder and puts the real keys into the request's
 * headers. For each placeholder, resolve reads the key with stored_key and checks the URL against
 * that provider and its stored base URL. The headers change only after this loop has ended without
 * an error. The returned targets carry the same provider and base URL pairs for judging later
 * redirects.
 */
#include "ai_key_ref/ai_key_ref.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/item_commands.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::ai_key_ref {

using common::json::Json;

std::expected<StoredKey, std::string> stored_key(framework::AppHandle& app, std::string_view provider) {
    auto items = vault::vault_list(app);
    if (!items) return std::unexpected(items.error());
    const std::string name = "__ai_key_" + std::string(provider);
    const Json* found = nullptr;
    if (items->is_array()) {
        for (const auto& e : *items) {
            if (!e.is_object()) continue;
            auto t = e.find("type");
            auto n = e.find("name");
            if (t != e.end() && n != e.end() && *t == "custom" && *n == name) {
                // Points into items, so items must outlive found. The first match wins when names
                // repeat.
                found = &e;
                break;
            }
        }
    }
    if (!found) return std::unexpected(std::string(kMissing));
    auto id = found->find("id");
    if (id == found->end() || !id->is_string()) return std::unexpected(std::string(kMissing));
    auto item = vault::read::decrypt_personal_item(app, id->get<std::string>());
    if (!item) return std::unexpected(item.error());
    StoredKey out;
    bool usable = false;
    if (auto k = item->data.find("apiKey"); k != item->data.end() && k->is_string()) {
        auto& text = k->get_ref<std::string&>();
        if (!text.empty()) {
            out.api_key = common::SecretBytes(std::string_view(text));
            usable = true;
        }
        // Wiped in the decrypted item itself, hence the mutable reference, and only after
        // out.api_key was built from the text.
        common::wipe(text.data(), text.size());
    }
    if (!usable) return std::unexpected(std::string(kMissing));
    if (auto b = item->data.find("baseUrl"); b != item->data.end() && b->is_string()) {
        const auto& text = b->get<std::string>();
        // A blank base URL counts as none; otherwise the text is kept untrimmed.
        if (!common::trim(text).empty()) out.base_url = text;
    }
    return out;
}

std::expected<KeyTargets, std::string> resolve(framework::AppHandle& app, std::string_view url, Headers& headers) {
    auto found = placeholders(url, headers);
    if (!found) return std::unexpected(found.error());
    Substitutions subs;
    KeyTargets targets;
    for (const auto& p : *found) {
        auto key = stored_key(app, p.provider);
        if (!key) return std::unexpected(key.error());
        if (auto ok = check_target(url, p.provider, key->base_url); !ok) return std::unexpected(ok.error());
        subs.emplace_back(p.text, std::move(key->api_key));
        targets.targets.emplace_back(p.provider, std::move(key->base_url));
    }
    // Must stay after the loop: a second placeholder that fails would otherwise leave the first
    // key already in the headers.
    substitute(headers, subs);
    return targets;
}

}  // namespace quorvy::ai_key_ref
