#include "framework/gtk/scheme_request.hpp"

#include <libsoup/soup.h>

namespace quorvy::framework::gtk {

namespace {
void add_header(const char* name, const char* value, gpointer out) {
    static_cast<Headers*>(out)->emplace_back(name, value);
}

std::expected<std::string, std::string> read_bounded(GInputStream* stream) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > kMaxRequestBody - out.size())
            return std::unexpected("the request's body is larger than " + std::to_string(kMaxRequestBody) +
                                   " bytes, more than any call of the program takes");
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// On the event-loop thread. The body is handed over, not copied.
void finish_now(WebKitURISchemeRequest* request, SchemeResponse& r) {
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer body) { delete static_cast<std::string*>(body); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.substr(0, value.find(';')).c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}
}  // namespace

SchemeRequest read_scheme_request(WebKitURISchemeRequest* request, const GtkBackend::State& state) {
    SchemeRequest r;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        soup_message_headers_foreach(headers, add_header, &r.headers);
    r.webview_label = state.label_of(webkit_uri_scheme_request_get_web_view(request));
    return r;
}

std::expected<std::string, std::string> read_scheme_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return std::string();
    auto read = read_bounded(body);
    g_object_unref(body);
    return read;
}

PendingRequest::PendingRequest(WebKitURISchemeRequest* request)
    : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

PendingRequest::~PendingRequest() {
    if (finished_.exchange(true)) return;
    auto* request = request_;
    post_to_main([request] {
        SchemeResponse r{500, {{"Content-Type", "text/plain"}}, "no answer"};
        finish_now(request, r);
        g_object_unref(request);
    });
}

void PendingRequest::finish(SchemeResponse response) {
    if (finished_.exchange(true)) return;
    auto* request = request_;
    post_to_main([request, response = std::move(response)]() mutable {
        finish_now(request, response);
        g_object_unref(request);
    });
}

SchemeResponder responder_for(WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<PendingRequest>(request);
    return SchemeResponder([pending](SchemeResponse response) { pending->finish(std::move(response)); });
}

}  // namespace quorvy::framework::gtk
