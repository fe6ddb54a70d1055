#pragma once
// Staged HTML artifacts of the agent chats: pages kept in memory under a
// salted content id and served on the artifact scheme under a strict
// Content-Security-Policy (inline script and style, a fixed list of CDNs,
// no connections, frames or forms).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "framework/requests.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::artifacts {

inline constexpr std::size_t kMaxHtmlBytes = 2097152;
inline constexpr std::size_t kMaxStaged = 40;
inline constexpr std::string_view kTooLarge = "artifact_too_large: at most 2048 KB";

// The CDN hosts a page may load scripts, styles and fonts from (a setting).
struct Cdns {
    std::vector<std::string> packages;  // general package CDNs; fonts use the first two
    std::string css_runtime;            // a utility-first CSS framework's runtime
    std::string es_modules;
    std::string font_styles;  // a web-font service's stylesheets
    std::string font_files;   // and its font files
    bool operator==(const Cdns&) const = default;
};
Cdns default_cdns();
Cdns cdns();
// Replaces the list; refused unless there are three package hosts and every
// entry is a bare host name (letters, digits, "-" and ".").
bool set_cdns(Cdns list);
// The Content-Security-Policy value for a list.
std::string policy(const Cdns& list);

namespace staged {
struct Entry {
    std::string id;
    std::string html;
};
// Oldest first, at most kMaxStaged.
extern common::Guarded<std::vector<Entry>> S;
}  // namespace staged

namespace salt {
// 16 random bytes drawn on first use, in memory only.
const std::string& SALT();
}  // namespace salt

// The page's id (32 lower-case hex digits) or kTooLarge.
std::expected<std::string, std::string> stage(std::string html);
framework::SchemeResponse respond(const framework::SchemeRequest& request);
// The not-found answer.
framework::SchemeResponse plain();

std::expected<common::json::Json, std::string> artifact_stage(std::string html);
void register_commands(command::CommandTable& table);

}  // namespace quorvy::artifacts
