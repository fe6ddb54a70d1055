#pragma once
// One WebKit custom-scheme request in our own terms: read it into a
// SchemeRequest, and answer it exactly once from any thread.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

// The largest body a page's request to the program's schemes may carry. The
// largest a call sends is a terminal paste within its 8 MiB input backlog,
// JSON-escaped, or an upload chunk of 4 MiB in base64; this is well above.
inline constexpr std::size_t kMaxRequestBody = std::size_t{128} << 20;

// The request's method, address, headers and calling view; its body is read
// apart (read_scheme_body).
SchemeRequest read_scheme_request(WebKitURISchemeRequest* request, const GtkBackend::State& state);
// The body, read up to kMaxRequestBody and no further; a larger one is
// refused with the text of the 413 answer the caller gives.
std::expected<std::string, std::string> read_scheme_body(WebKitURISchemeRequest* request);

// Holds a reference on the request until it is finished on the event-loop
// thread. Dropped without an answer, it answers 500 so the page never hangs.
class PendingRequest {
public:
    explicit PendingRequest(WebKitURISchemeRequest* request);
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // Any thread; only the first call counts.
    void finish(SchemeResponse response);

private:
    WebKitURISchemeRequest* request_;
    std::atomic<bool> finished_{false};
};

// A responder that finishes the request; callable from any thread.
SchemeResponder responder_for(WebKitURISchemeRequest* request);

}  // namespace quorvy::framework::gtk
