#include "team_drive/core/model.hpp"

#include <algorithm>

namespace quorvy::team_drive::model {

std::string_view kind_text(Kind kind) { return kind == Kind::Folder ? "folder" : "file"; }

Kind kind_of(std::string_view text) { return text == "folder" ? Kind::Folder : Kind::File; }

std::optional<Hash> hash_of(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() != Hash{}.size()) return std::nullopt;
    Hash h;
    std::copy(bytes->begin(), bytes->end(), h.begin());
    return h;
}

}  // namespace quorvy::team_drive::model
