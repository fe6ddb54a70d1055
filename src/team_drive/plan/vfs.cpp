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

void Vfs::forget_exact(ItemIndex item, const std::string& path) {
    auto e = exact_.find(path);
    if (e != exact_.end() && e->second == item) exact_.erase(e);
}

void Vfs::release_key(ItemIndex item, const std::string& folded) {
    all_.erase({folded, item});
    auto key = keys_.find(folded);
    if (key == keys_.end() || key->second != item) return;
    keys_.erase(key);
    if (auto other = all_.lower_bound({folded, 0}); other != all_.end() && other->first == folded)
        keys_.emplace(folded, other->second);
}

void Vfs::add(ItemIndex item, const std::string& path) {
    std::string folded = path::fold(path);
    keys_.insert_or_assign(folded, item);
    if (auto old = paths_.find(item); old != paths_.end()) {
        forget_exact(item, old->second);
        all_.erase({path::fold(old->second), item});
    }
    paths_.insert_or_assign(item, path);
    exact_.insert_or_assign(path, item);
    all_.emplace(std::move(folded), item);
}

void Vfs::remove(ItemIndex item) {
    auto found = paths_.find(item);
    if (found == paths_.end()) return;
    release_key(item, path::fold(found->second));
    forget_exact(item, found->second);
    paths_.erase(found);
}

std::optional<ItemIndex> Vfs::at(std::string_view path) const {
    auto found = keys_.find(path::fold(path));
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

std::optional<ItemIndex> Vfs::at_exact(const std::string& path) const {
    auto found = exact_.find(path);
    if (found == exact_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Vfs::path_of(ItemIndex item) const {
    auto found = paths_.find(item);
    if (found == paths_.end()) return std::nullopt;
    return found->second;
}

namespace {

// The path split after its first n components ("" when it has no more).
std::pair<std::string_view, std::string_view> split_after(std::string_view path, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) return {path, {}};
        at = slash + 1;
    }
    if (at == 0) return {{}, path};
    return {path.substr(0, at - 1), path.substr(at)};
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
    for (auto it = all_.lower_bound({k, 0}); it != all_.end() && it->first.starts_with(k); ++it)
        if (k.empty() || it->first.size() == k.size() || it->first[k.size()] == '/') moved.push_back(it->second);
    std::vector<std::pair<ItemIndex, std::string>> placed;
    for (ItemIndex j : moved) {
        auto p = paths_.find(j);
        if (p == paths_.end()) continue;
        const auto [head, rest] = split_after(p->second, n);
        if (j != item && head != old)
            if (auto other = exact_.find(std::string(head)); other != exact_.end() && other->second != item) continue;
        release_key(j, path::fold(p->second));
        forget_exact(j, p->second);
        std::string fresh = new_path;
        if (j != item && !rest.empty()) fresh += "/" + std::string(rest);
        placed.emplace_back(j, std::move(fresh));
    }
    for (auto& [j, fresh] : placed) {
        std::string folded = path::fold(fresh);
        keys_.insert_or_assign(folded, j);
        all_.emplace(std::move(folded), j);
        exact_.insert_or_assign(fresh, j);
        paths_.insert_or_assign(j, std::move(fresh));
    }
}

}  // namespace quorvy::team_drive::vfs
