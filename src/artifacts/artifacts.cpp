// Staging and serving HTML artifacts.
#include "artifacts/artifacts.hpp"

#include <algorithm>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "command/command_table.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvy::artifacts {

namespace staged {
common::Guarded<std::vector<Entry>> S;
}

namespace {
common::Guarded<Cdns> setting{default_cdns()};

bool bare_host(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::string origin(std::string_view host) { return "https://" + std::string(host); }

std::string id_of(std::string_view html) {
    const std::string& s = salt::SALT();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, s.data(), s.size());
    EVP_DigestUpdate(ctx, html.data(), html.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// The URI's path without its leading slashes; empty when it has none.
std::string_view request_path(std::string_view url) {
    const auto colon = url.find(':');
    const auto stop = url.find_first_of("/?#");
    if (colon != std::string_view::npos && colon < stop) url.remove_prefix(colon + 1);
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        const auto path = url.find_first_of("/?#");
        url.remove_prefix(path == std::string_view::npos ? url.size() : path);
    }
    url = url.substr(0, url.find_first_of("?#"));
    while (url.starts_with('/')) url.remove_prefix(1);
    return url;
}
}  // namespace

const std::string& salt::SALT() {
    static const std::string bytes = [] {
        std::string out(16, '\0');
        // The bytes of a random version-4 UUID.
        if (auto id = common::uuid_v4()) {
            std::string hex;
            for (char c : *id)
                if (c != '-') hex.push_back(c);
            for (std::size_t i = 0; i < 16; ++i)
                out[i] = static_cast<char>(common::hex_value(hex[2 * i]) * 16 + common::hex_value(hex[2 * i + 1]));
        } else {
            RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), 16);
        }
        return out;
    }();
    return bytes;
}

Cdns default_cdns() {
    return Cdns{{"cdn.jsdelivr.net", "unpkg.com", "cdnjs.cloudflare.com"},
                "cdn.tailwindcss.com",
                "esm.sh",
                "fonts.googleapis.com",
                "fonts.gstatic.com"};
}

Cdns cdns() { return *setting.lock_ignoring_poison(); }

bool set_cdns(Cdns list) {
    if (list.packages.size() != 3) return false;
    for (const auto& h : list.packages)
        if (!bare_host(h)) return false;
    for (const auto* h : {&list.css_runtime, &list.es_modules, &list.font_styles, &list.font_files})
        if (!bare_host(*h)) return false;
    *setting.lock_ignoring_poison() = std::move(list);
    return true;
}

std::string policy(const Cdns& c) {
    std::string script = "'unsafe-inline' 'unsafe-eval' blob:";
    for (const auto& h : c.packages) script += " " + origin(h);
    script += " " + origin(c.css_runtime) + " " + origin(c.es_modules);
    std::string style = "'unsafe-inline' " + origin(c.font_styles);
    for (const auto& h : c.packages) style += " " + origin(h);
    std::string font = "data: " + origin(c.font_files);
    for (std::size_t i = 0; i < 2 && i < c.packages.size(); ++i) font += " " + origin(c.packages[i]);
    return "default-src 'none'; script-src " + script + "; style-src " + style + "; font-src " + font +
           "; img-src data: blob: https:; media-src data: blob: https:; connect-src 'none'; frame-src 'none'; "
           "worker-src blob:; form-action 'none'; base-uri 'none'";
}

std::expected<std::string, std::string> stage(std::string html) {
    if (html.size() > kMaxHtmlBytes) return std::unexpected(std::string(kTooLarge));
    std::string id = id_of(html);
    auto store = staged::S.lock_ignoring_poison();
    auto found = std::find_if(store->begin(), store->end(), [&](const staged::Entry& e) { return e.id == id; });
    if (found != store->end()) {
        staged::Entry kept = std::move(*found);
        store->erase(found);
        store->push_back(std::move(kept));
        return id;
    }
    store->push_back({id, std::move(html)});
    while (store->size() > kMaxStaged) store->erase(store->begin());
    return id;
}

framework::SchemeResponse plain() { return framework::SchemeResponse{404, {{"Cache-Control", "no-store"}}, ""}; }

framework::SchemeResponse respond(const framework::SchemeRequest& request) {
    const std::string_view id = request_path(request.url);
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return common::hex_value(c) >= 0; }))
        return plain();
    std::string html;
    {
        auto store = staged::S.lock_ignoring_poison();
        auto found = std::find_if(store->begin(), store->end(), [&](const staged::Entry& e) { return e.id == id; });
        if (found == store->end()) return plain();
        html = found->html;
    }
    return framework::SchemeResponse{200,
                                     {{"Content-Type", "text/html; charset=utf-8"},
                                      {"Cache-Control", "no-store"},
                                      {"Content-Security-Policy", policy(cdns())},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Referrer-Policy", "no-referrer"}},
                                     std::move(html)};
}

std::expected<common::json::Json, std::string> artifact_stage(std::string html) {
    auto id = stage(std::move(html));
    if (!id) return std::unexpected(id.error());
    return common::json::Json(*id);
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("artifact_stage", &artifact_stage, {"html"});
}

}  // namespace quorvy::artifacts
