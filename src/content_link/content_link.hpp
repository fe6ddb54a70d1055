#pragma once
// Content links: quorvy:// links to one item of the user's work. Recognised
// links wait in the managed inbox until the front end takes them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::content_link {

struct ContentLink {
    enum class Kind { Document, Board, Artifact, SharedArtifact, SharedDriveFile };
    Kind kind = Kind::Document;
    std::string scope;                    // document, board, artifact
    std::optional<std::string> scope_id;  // document
    std::string id;                       // docId, boardId, artifactId or publicId
    std::optional<std::string> task_id;   // board

    bool operator==(const ContentLink&) const = default;
    // {"kind": ..., then the kind's fields in order}; absent optionals as null.
    common::json::Json to_json() const;
};

inline constexpr std::size_t kInboxCapacity = 32;

struct Inbox {
    common::Guarded<std::vector<ContentLink>> links;
};

// The link the text names, if it is a content link.
std::optional<ContentLink> parse(std::string_view text);

// Recognises, queues (no duplicates, at most 32) and announces a link. True
// when the text was a content link, queued or not.
bool receive(framework::AppHandle& app, std::string_view text);

// Brings the window "main" forward: leave the minimised state, show, focus.
void focus_main(framework::AppHandle& app);

// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);

// 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
bool valid_segment(std::string_view text);

}  // namespace quorvy::content_link
