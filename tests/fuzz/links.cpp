// Deep links and content links: every text a second start, the desktop or the
// command line hands over is taken apart without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content_link/content_link.hpp"
#include "lib/deep_link.hpp"

namespace lib = quorvy::lib;
namespace content_link = quorvy::content_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)lib::extract_share_token(text);
    (void)lib::extract_network_slug(text);
    (void)lib::extract_join_code(text);
    (void)lib::extract_reset_password(text);
    (void)lib::extract_team_invite_token(text);
    (void)lib::extract_oauth_callback(text);
    (void)lib::query_param(text, "state");
    if (auto link = content_link::parse(text)) {
        auto j = link->to_json();
        if (!j.is_object() || !j.contains("kind")) std::abort();
    }
    auto trimmed = content_link::trim_unicode(text);
    if (trimmed.size() > text.size()) std::abort();
    return 0;
}
