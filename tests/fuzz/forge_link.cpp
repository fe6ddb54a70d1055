// Link cards: a link request as the page sends it (JSON), and the texts taken
// from links and clones (refs, remote addresses, avatar addresses, commit
// messages), without a crash and within their rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "git_link_card/git_link_card.hpp"
#include "git_link_card/local.hpp"

namespace glc = quorvy::git_link_card;
namespace common = quorvy::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = common::parse_json(text, common::RepeatedKeys::refuse)) {
        if (auto raw = common::FromJson<glc::RawRequest>::read(*parsed)) {
            if (auto req = glc::request::validate(*raw)) {
                if (req->host != common::ascii_lower(req->host)) std::abort();
                // The kind is tested first because sha is optional: it is read only for a commit
                // request, where validation must have left a well-formed id.
                if (req->kind == "commit" && !glc::request::is_commit_id(*req->sha)) std::abort();
                glc::Accounts accounts;
                // Registers the request's own host as an account, so that classify can match it
                // even when the host is an arbitrary name.
                accounts.hosts.push_back({"a", "https://" + req->host, glc::Provider::Gitea});
                if (auto target = glc::classify(*req, accounts); target && target->api_base.empty()) std::abort();
                (void)glc::avatar_address(std::string(text), *req);
            }
        } else if (raw.error().empty()) {
            // A request of the wrong shape must be refused with a message, never with an empty
            // one.
            std::abort();
        }
    }
    // From here on the raw input is used directly, whether or not it parsed as JSON.
    if (glc::request::valid_ref(text) && (text.empty() || text.size() > 255)) std::abort();
    if (auto remote = glc::local::split_remote(text); remote && remote->path.find('/') == std::string::npos)
        std::abort();
    const std::string title = glc::card::first_line(text);
    if (title.find('\n') != std::string::npos) std::abort();
    // These characters would end or split a path segment or query value in an address, so none may
    // come through unescaped.
    const std::string encoded = glc::request::enc(text);
    for (char c : encoded)
        if (c == '/' || c == ' ' || c == '?' || c == '#' || c == '&') std::abort();
    return 0;
}
