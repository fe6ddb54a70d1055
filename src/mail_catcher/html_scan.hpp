#pragma once
// A forgiving single-pass reader of mail HTML: the text a reader sees, the
// anchors, the image tags' attributes, and the HTML without data: payloads.
// It never fails; unterminated markup runs to the end of the text.
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::mail_catcher::html_scan {

struct Link {
    std::string href;  // trimmed, as written; never empty
    std::string text;  // visible_text of the anchor's content
};

std::string visible_text(std::string_view html);
std::vector<Link> links(std::string_view html);
std::vector<std::string> img_attrs(std::string_view html);
std::string strip_data_uris(std::string_view html);

}  // namespace quorvy::mail_catcher::html_scan
