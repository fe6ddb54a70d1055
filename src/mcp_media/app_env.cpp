// The application's side of the media upload tool and its upload request.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/bounded_read.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "mcp/mcp.hpp"
#include "mcp_media/mcp_media.hpp"
#include "mcp/server/settings.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::mcp::media_tools {

namespace {

// One limit for the whole process, atomic so that a change through test_hooks does not race with a
// post_form on another thread. It is read once per request, so a change applies from the next one.
std::atomic<long>& upload_timeout_s() {
    static std::atomic<long> seconds{UPLOAD_TIMEOUT_S};
    return seconds;
}

// Position in a blob that is borrowed, not copied: the form must outlive the transfer. `at` never
// passes the blob's size, which keeps the subtraction in read_blob from wrapping.
struct BlobReader {
    const std::vector<std::uint8_t>* blob;
    std::size_t at = 0;
};

// Hands libcurl the next piece. With 40 bytes in the blob and `at` at 30, a request for 16 gets
// 10, and the next one gets 0, which libcurl takes as the end of the data.
std::size_t read_blob(char* out, std::size_t size, std::size_t count, void* arg) {
    auto* r = static_cast<BlobReader*>(arg);
    const std::size_t n = std::min(size * count, r->blob->size() - r->at);
    std::memcpy(out, r->blob->data() + r->at, n);
    r->at += n;
    return n;
}

// Lets libcurl rewind when it has to send the body again. An offset equal to the size is accepted;
// the read after it returns 0.
int seek_blob(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<BlobReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->blob->size())
        return CURL_SEEKFUNC_CANTSEEK;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Returning less than was offered makes libcurl abort the transfer with a write error. That is how
// an answer over the limit stops early.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* arg) {
    if (!static_cast<common::BoundedBody*>(arg)->append(std::string_view(data, size * count))) return 0;
    return size * count;
}

// libcurl copies both name and value, so temporaries such as the std::to_string result may be
// passed. The explicit length keeps zero bytes inside a value.
bool add_text(curl_mime* mime, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(mime);
    return part && curl_mime_name(part, name) == CURLE_OK &&
           curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
}

}  // namespace

std::expected<ServerAnswer, std::string> post_form(const std::string& url, const common::SecretBytes& token,
                                                   const AttachmentForm& form) {
    // Declared before the form and the header list, so the handle that refers to them is destroyed
    // last.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not create the HTTP client"));
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(curl.get()), curl_mime_free);
    if (!mime) return std::unexpected(std::string("could not create the form"));

    // The blob is streamed from the form through the callbacks, because curl_mime_data would make
    // a second copy of it. Its size is given up front, so the length of the request is known.
    BlobReader reader{&form.blob};
    curl_mimepart* file = curl_mime_addpart(mime.get());
    const std::string file_name = form.name + ".bin";
    if (!file || curl_mime_name(file, "file") != CURLE_OK || curl_mime_filename(file, file_name.c_str()) != CURLE_OK ||
        curl_mime_type(file, "application/octet-stream") != CURLE_OK ||
        curl_mime_data_cb(file, static_cast<curl_off_t>(form.blob.size()), read_blob, seek_blob, nullptr, &reader) !=
            CURLE_OK)
        return std::unexpected(std::string("could not build the form"));
    // These fields describe the unencrypted file; the file part carries only ciphertext, hence its
    // neutral type and ".bin" name.
    bool built = add_text(mime.get(), "name", form.name) && add_text(mime.get(), "mime", form.mime) &&
                 add_text(mime.get(), "size", std::to_string(form.size)) &&
                 add_text(mime.get(), "doc_uid", form.doc_uid) && add_text(mime.get(), "scope_type", form.scope_type);
    if (built && form.team_id) built = add_text(mime.get(), "team_id", *form.team_id);
    if (!built) return std::unexpected(std::string("could not build the form"));

    // The added zero byte ends the C string that curl_slist_append reads.
    common::SecretBytes header(std::string("Authorization: Bearer ") + std::string(token.view()) + '\0');
    curl_slist* headers = curl_slist_append(nullptr, reinterpret_cast<const char*>(header.data()));
    if (!headers) return std::unexpected(std::string("could not build the request"));
    // libcurl does not copy the list given to CURLOPT_HTTPHEADER, so it has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned_headers(headers, curl_slist_free_all);

    common::BoundedBody body(common::kMessageLimit, common::over_limit("the server's answer", common::kMessageLimit));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, upload_timeout_s().load());
    // Keeps libcurl from using signals for timeouts, which would disturb other threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // The result is only stored here, so the wipe below runs before any return, after failures
    // too.
    const CURLcode sent = curl_easy_perform(curl.get());
    // The header list holds a copy of the token.
    for (curl_slist* h = headers; h; h = h->next) common::wipe(h->data, std::strlen(h->data));
    // Tested before `sent`: an answer over the limit also shows up as a write error, whose general
    // text would hide the real reason.
    if (body.over()) return std::unexpected(body.error());
    if (sent != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(sent)));
    // A status such as 401 or 413 is not a transport error; it goes back in the ServerAnswer for
    // server_answer to interpret.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return ServerAnswer{status, body.take()};
}

// libcurl takes 0 as no time limit at all.
void test_hooks::set_upload_timeout(std::chrono::seconds limit) { upload_timeout_s() = static_cast<long>(limit.count()); }

std::vector<std::string> AppMediaEnv::folders() { return settings::load(app_).attachment_folders; }

std::vector<fs_guard::StoredRoot> AppMediaEnv::folder_checks() { return settings::load(app_).attachment_roots; }

void AppMediaEnv::keep_folder_check(const std::string& folder, const fs_guard::StoredRoot& root) {
    // Kept only while the folder is still listed with no check of its own.
    auto saved = settings::update(app_, [&](settings::McpSettings& s) {
        if (!s.attachment_root(folder)) s.add_attachment_root(root, folder);
    });
    // A failed save does not stop the upload: the caller goes on with the identity it has just
    // found.
    if (!saved) common::logger("quorvy::mcp::media")->warn("mcp: could not keep an attachment folder's identity: {}", saved.error());
}

bool AppMediaEnv::any_folder() { return settings::load(app_).attachment_any_folder; }

std::vector<std::string> AppMediaEnv::blocked() {
    const auto& paths = app_.paths();
    std::vector<std::string> out;
    for (const auto& folder : {paths.app_data, paths.app_local_data, paths.app_config, paths.app_cache, paths.app_log})
        if (!folder.empty()) out.push_back(folder.string());
    return out;
}

// No engine state and no session look the same to the caller, which reports both as
// sign_in_required.
std::optional<Session> AppMediaEnv::auth() {
    auto* engine = app_.try_state<::quorvy::sync::engine::EngineState>();
    if (!engine) return std::nullopt;
    auto cfg = engine->auth();
    if (!cfg) return std::nullopt;
    return Session{cfg->base_url, cfg->token};
}

std::expected<ServerAnswer, std::string> AppMediaEnv::post_attachment(const std::string& url,
                                                                      const common::SecretBytes& token,
                                                                      const AttachmentForm& form) {
    return post_form(url, token, form);
}

// The environment keeps a reference to the app, so the app must outlive each host made here.
void install() {
    set_media_host([](framework::AppHandle& app) -> std::shared_ptr<NativeHost> {
        return std::make_shared<MediaTools>(std::make_shared<AppMediaEnv>(app));
    });
}

}  // namespace quorvy::mcp::media_tools
