#include "http_request/send.hpp"

#include <iterator>

#include "ai_key_ref/ai_key_ref.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "http_client/client.hpp"
#include "http_request/multipart.hpp"
#include "http_request/response_folder.hpp"
#include "http_request/upload_allowlist.hpp"
#include "http_stream/http_stream.hpp"
#include "request_preferences/request_preferences.hpp"
#include "sync/db/db.hpp"

namespace quorvy::http_request {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxTimeoutMs = 86'400'000;
constexpr std::uint64_t kMaxTimeoutSecs = 600;
constexpr std::chrono::milliseconds kNoLimit = std::chrono::seconds(2'592'000);
constexpr std::chrono::milliseconds kStreamLimit = std::chrono::seconds(86'400);


std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool visible_ascii(std::string_view s, bool allow_tab) {
    for (unsigned char c : s)
        if (!((c >= 0x20 && c <= 0x7E) || (allow_tab && c == '\t'))) return false;
    return true;
}

// The picked file, opened beneath checked folders and read through that descriptor.
std::expected<std::string, std::string> read_picked_file(const fs::path& path, const std::vector<fs::path>& roots) {
    fs_guard::OsError unreadable;
    auto file = fs_guard::ReadFile::open(path, roots, &unreadable);
    if (!file && unreadable.code != 0) return std::unexpected(unreadable.text);
    if (!file) return std::unexpected(file.error());
    auto data = file->read_all();
    if (!data) return std::unexpected(data.error().text);
    return std::move(*data);
}

std::expected<std::optional<FormPart>, std::string> form_part(const MultipartPart& part,
                                                              const std::vector<fs::path>& roots) {
    if (part.file_bytes && !part.file_bytes->empty()) {
        auto bytes = common::base64::decode(*part.file_bytes);
        if (!bytes) return std::unexpected("Failed to decode attachment bytes: " + bytes.error());
        std::string name = part.file_name && !part.file_name->empty() ? *part.file_name : "file";
        return FormPart{part.name, name, std::string(bytes->begin(), bytes->end())};
    }
    if (part.file_path && !part.file_path->empty()) {
        std::optional<fs::path> allowed;
        {
            auto lock = upload_allowlist().lock();
            if (!lock) return std::unexpected(std::string(kUploadAllowlistUnavailable));
            allowed = allowed_upload_path(**lock, *part.file_path);
        }
        if (!allowed)
            return std::unexpected(
                "Refusing to upload " + common::debug_quoted(*part.file_path) +
                ": this file was not chosen with the file picker in this session. Paths that arrive inside an "
                "imported or shared collection are never read from disk \u2014 open the request's Body tab and pick "
                "the file yourself.");
        auto data = read_picked_file(*allowed, roots);
        if (!data) return std::unexpected("Failed to read file " + allowed->string() + ": " + data.error());
        std::string name = allowed->filename().string();
        if (name.empty() || !valid_utf8(name)) name = "file";
        return FormPart{part.name, name, std::move(*data)};
    }
    if (part.text) return FormPart{part.name, std::nullopt, *part.text};
    return std::optional<FormPart>{};
}

std::string content_type_of(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("content-type");
    return it == headers.end() ? std::string() : it->second;
}

}  // namespace

std::expected<HttpResponse, std::string> send_request(framework::AppHandle& app, HttpRequest req) {
    // 1-3: preferences and vault keys.
    const bool all_preferences = req.gives_all_preferences();
    if (req.tls && !all_preferences) req.tls->verify_ssl = true;
    const bool has_placeholders = ai_key_ref::has_placeholder(req.headers);
    const bool no_redirect = !has_placeholders && ai_key_ref::carries_api_key_header(req.headers) && !all_preferences;
    std::optional<ai_key_ref::KeyTargets> key_targets;
    if (has_placeholders) {
        auto resolved = ai_key_ref::resolve(app, req.url, req.headers);
        if (!resolved) return std::unexpected(resolved.error());
        key_targets = std::move(*resolved);
        // Keys go out only with the URL's own host and no URL credentials.
        req.url = ai_key_ref::without_credentials(req.url);
        std::erase_if(req.headers, [](const auto& h) { return common::ascii_iequals(h.first, "host"); });
        if (req.tls) req.tls->verify_ssl = true;
    }
    const bool keys_substituted = key_targets.has_value();

    // 4-10: the client of this one send.
    const auto started = Clock::now();
    const std::optional<std::string> http_version = req.http_version;
    const std::string host = target_host(req.url);
    const bool keys_to_loopback = keys_substituted && ai_key_ref::is_loopback(req.url);
    auto settings = build_client_builder(keys_to_loopback ? std::nullopt : req.proxy, host);
    if (!settings) return std::unexpected("Failed to configure proxy: " + settings.error());
    if (keys_to_loopback) settings->proxy_mode = ClientSettings::ProxyMode::Off;
    std::optional<std::string> matched_domain;
    if (req.tls) {
        // Its files: never the application's own, but for the account's
        // copies of client certificates.
        TlsFiles files{fs_guard::app_owned_roots(app.paths().owned_folders()), std::nullopt};
        if (auto account = sync::account_dir(app)) files.allowed = *account / "certs";
        auto applied = apply_tls_config(std::move(*settings), *req.tls, host, files);
        if (!applied) return std::unexpected("TLS configuration error: " + applied.error());
        settings = std::move(applied->first);
        matched_domain = std::move(applied->second);
    }
    auto preferred = request_preferences::apply_request_preferences(std::move(*settings), req.follow_redirects,
                                                                    req.http_version, matched_domain);
    if (!preferred) return std::unexpected(preferred.error());
    if (no_redirect) preferred->redirect_rule = no_redirects();
    if (key_targets && !key_targets->empty()) preferred->redirect_rule = key_targets->redirect_policy();
    auto client = Client::build(std::move(*preferred));
    if (!client) return std::unexpected("Failed to build HTTP client: " + client.error());

    // 11: request line and headers.
    OutgoingRequest out;
    out.method = upper(req.method);
    static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(std::begin(kMethods), std::end(kMethods), out.method) == std::end(kMethods))
        return std::unexpected("Unsupported HTTP method: " + req.method);
    out.url = req.url;
    for (const auto& h : req.headers) out.headers.emplace_back(h.first, h.second);

    // 12: time-out and stream id.
    std::optional<std::chrono::milliseconds> timeout;
    if (req.timeout_ms) {
        if (*req.timeout_ms != 0) timeout = std::chrono::milliseconds(std::min(*req.timeout_ms, kMaxTimeoutMs));
    } else if (req.timeout_secs) {
        timeout = std::chrono::seconds(std::clamp<std::uint64_t>(*req.timeout_secs, 1, kMaxTimeoutSecs));
    } else {
        timeout = 30s;
    }
    const bool streamed = req.stream_id && !req.stream_id->empty();
    const auto limit = streamed ? kStreamLimit : timeout.value_or(kNoLimit);

    // 13: body.
    if (req.multipart && !req.multipart->empty()) {
        std::vector<FormPart> parts;
        const auto roots = fs_guard::app_owned_roots(app.paths().owned_folders());
        for (const auto& part : *req.multipart) {
            auto p = form_part(part, roots);
            if (!p) return std::unexpected(p.error());
            if (*p) parts.push_back(std::move(**p));
        }
        auto form = build_form(parts);
        std::erase_if(out.headers, [](const auto& h) {
            return common::ascii_iequals(h.first, "content-type");
        });
        out.headers.emplace_back("Content-Type", form.content_type);
        out.body = std::move(form.bytes);
    } else if (req.body) {
        out.body = *req.body;
    }

    // 14-16: send, head, capped body.
    Deadlines deadlines;
    if (streamed) deadlines.head = deadlines.body = started + timeout.value_or(kNoLimit);
    // Bodies past the inline limit go to the response folder as they arrive.
    SpooledBody spool(kInlineBodyLimit, [&app] { return response_temp_dir(app); });
    request_preferences::CappedBody body(req.max_response_bytes, &spool);
    // A request with a stream id whose answer is an event stream hands the
    // body to a stream registered under that id and answers with the head.
    std::expected<ResponseHead, SendFailure> head = std::unexpected(SendFailure{});
    bool streaming = false;
    if (streamed) {
        auto sent = http_stream::send_streamed(app, std::move(*client), std::move(out), body, limit, deadlines,
                                               http_stream::event_stream_starter(app, *req.stream_id));
        if (sent) {
            streaming = sent->streaming;
            head = std::move(sent->head);
        } else {
            head = std::unexpected(std::move(sent.error()));
        }
    } else {
        head = client->send(std::move(out), body, limit, deadlines);
    }
    if (!head) {
        const auto& f = head.error();
        if (f.kind == SendFailure::Kind::Send)
            return std::unexpected(request_preferences::explain_send_error(f.error, http_version));
        return std::unexpected(f.error.message);
    }

    HttpResponse r;
    r.status = head->status;
    r.status_text = status_text(head->status);
    for (auto& [name, value] : head->headers)
        if (visible_ascii(name, false) && visible_ascii(value, true)) r.headers[name] = value;
    const std::string content_type = content_type_of(r.headers);
    if (streaming) {
        r.streaming = true;
        r.time = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        return r;
    }

    // 17: inline, base64 or spooled.
    auto spooled = spool.finish();
    if (!spooled) return std::unexpected(spooled.error());
    std::string& bytes = spool.bytes();
    r.size = spool.size();
    const bool binary = binary_media_type(content_type) || !spool.valid_utf8();
    if (binary && spool.cut()) return std::unexpected(spool.unheld_error());
    if (*spooled) {
        r.temp_file = lossy_utf8((*spooled)->string());
    } else if (r.size > kInlineBodyLimit) {
        common::logger("quorvy::http_request")
            ->warn("http: cannot spool a response body: {}", spool.spool_error().value_or("unknown error"));
        if (!binary)
            r.data = lossy_utf8(std::string_view(bytes).substr(0, kInlineBodyLimit)) +
                     "\n\n[--- Response truncated: showing first 4194304 of " + std::to_string(r.size) +
                     " bytes ---]";
    } else if (!binary) {
        r.data = lossy_utf8(bytes);
    }
    if (binary && !r.temp_file) r.data_base64 = common::base64::encode(bytes);
    r.temp_file_binary = binary && r.temp_file;
    r.time = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return r;
}

std::expected<Json, std::string> send_http_request(framework::AppHandle* app, HttpRequest request) {
    auto r = send_request(*app, std::move(request));
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

}  // namespace quorvy::http_request
