#include "team_drive/plan/vfs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "team_drive/core/path.hpp"

namespace quorvy::team_drive::vfs {

std::size_t depth(std::string_view path) {
    if (path.empty()) return 0;
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

void Vfs::add(ItemIndex item, const std::string& path) {
    keys_.insert_or_assign(path::fold(path), item);
    paths_.insert_or_assign(item, path);
}

void Vfs::remove(ItemIndex item) {
    auto found = paths_.find(item);
    if (found == paths_.end()) return;
    auto key = keys_.find(path::fold(found->second));
    if (key != keys_.end() && key->second == item) keys_.erase(key);
    paths_.erase(found);
}

std::optional<ItemIndex> Vfs::at(std::string_view path) const {
    auto found = keys_.find(path::fold(path));
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Vfs::path_of(ItemIndex item) const {
    auto found = paths_.find(item);
    if (found == paths_.end()) return std::nullopt;
    return found->second;
}

namespace {

// The path after its first n components ("" when it has no more).
std::string_view rest_after(std::string_view path, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos) return {};
        path.remove_prefix(slash + 1);
    }
    return path;
}

}  // namespace

void Vfs::mv(ItemIndex item, const std::string& new_path) {
    auto self = paths_.find(item);
    if (self == paths_.end()) return;
    const std::string old = self->second;
    const std::string k = path::fold(old);
    const std::size_t n = depth(old);
    // Keys below k sort right after it, among others that merely start with
    // its text ("docs-old" lies between "docs" and "docs/").
    std::vector<ItemIndex> moved;
    for (auto it = keys_.lower_bound(k); it != keys_.end() && it->first.starts_with(k); ++it)
        if (k.empty() || it->first.size() == k.size() || it->first[k.size()] == '/') moved.push_back(it->second);
    std::vector<std::pair<ItemIndex, std::string>> placed;
    for (ItemIndex j : moved) {
        auto p = paths_.find(j);
        if (p == paths_.end()) continue;
        auto key = keys_.find(path::fold(p->second));
        if (key != keys_.end() && key->second == j) keys_.erase(key);
        const std::string_view rest = rest_after(p->second, n);
        std::string fresh = new_path;
        if (j != item && !rest.empty()) fresh += "/" + std::string(rest);
        placed.emplace_back(j, std::move(fresh));
    }
    for (auto& [j, fresh] : placed) {
        keys_.insert_or_assign(path::fold(fresh), j);
        paths_.insert_or_assign(j, std::move(fresh));
    }
}

}  // namespace quorvy::team_drive::vfs
