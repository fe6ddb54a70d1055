#pragma once
// Finds, for every base entry, the local entry of the current scan that is
// that file or folder now: by place (below where its parent was found), by
// file id, or by unique content.
#include <cstddef>
#include <optional>
#include <vector>

#include "team_drive/core/model.hpp"

namespace quorvy::team_drive::local_match {

using model::BaseEntry;
using model::LocalEntry;

struct LocalMatch {
    std::vector<std::optional<std::size_t>> base_local;  // per base entry
    std::vector<bool> taken;                             // per local entry
};

LocalMatch match_base(const std::vector<BaseEntry>& base, const std::vector<const LocalEntry*>& local);
LocalMatch match_base(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local);

}  // namespace quorvy::team_drive::local_match
