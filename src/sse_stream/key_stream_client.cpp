/*
 * Builds client settings for a stream, choosing redirect and proxy rules from the key targets and
 * the credential flag.
 */
#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {

http_request::ClientSettings key_stream_client(const KeyTargets& targets, const std::string& url,
                                               bool carries_credential) {
    http_request::ClientSettings s;
    // A stream lasts as long as the provider keeps it open.
    s.total_timeout.reset();
    s.connect_timeout = std::chrono::seconds(30);
    // Key targets take precedence: carries_credential is looked at only when there are none.
    if (!targets.empty()) {
        s.redirect_rule = targets.redirect_policy();
        if (ai_key_ref::is_loopback(url)) s.proxy_mode = http_request::ClientSettings::ProxyMode::Off;
    } else if (carries_credential) {
        s.redirect_rule = http_request::no_redirects();
    }
    return s;
}

}  // namespace quorvy::sse_stream
