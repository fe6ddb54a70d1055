#pragma once
// One WebKit custom-scheme request in our own terms: read it into a
// SchemeRequest, and answer it exactly once from any thread.
#include <memory>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

SchemeRequest read_scheme_request(WebKitURISchemeRequest* request, const GtkBackend::State& state);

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
