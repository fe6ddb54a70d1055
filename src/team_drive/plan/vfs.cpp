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

std::set<std::pair<std::string, ItemIndex>>& Vfs::all() {
    if (!all_) {
        auto& made = all_.emplace();
        for (ItemIndex i = 0; i < paths_.size(); ++i)
            if (paths_[i]) made.emplace(path::fold(*paths_[i]), i);
    }
    return *all_;
}

void Vfs::take_key(std::string folded, ItemIndex item) {
    auto [key, fresh] = keys_.try_emplace(std::move(folded), item);
    if (fresh) return;
    if (key->second != item) shared_ = true;
    key->second = item;
}

void Vfs::release_key(ItemIndex item, const std::string& folded) {
    auto key = keys_.find(folded);
    const bool holds = key != keys_.end() && key->second == item;
    if (holds && shared_) all();
    if (all_) all_->erase({folded, item});
    if (!holds) return;
    keys_.erase(key);
    if (!all_) return;
    if (auto other = all_->lower_bound({folded, 0}); other != all_->end() && other->first == folded)
        keys_.emplace(folded, other->second);
}

void Vfs::add(ItemIndex item, const std::string& path) {
    std::string folded = path::fold(path);
    if (all_) all_->emplace(folded, item);
    if (item < paths_.size() && paths_[item]) {
        forget_exact(item, *paths_[item]);
        if (all_) {
            std::string old = path::fold(*paths_[item]);
            if (old != folded) all_->erase({std::move(old), item});
        }
    }
    take_key(std::move(folded), item);
    if (item >= paths_.size()) paths_.resize(item + 1);
    paths_[item] = path;
    exact_.insert_or_assign(path, item);
}

void Vfs::remove(ItemIndex item) {
    if (item >= paths_.size() || !paths_[item]) return;
    release_key(item, path::fold(*paths_[item]));
    forget_exact(item, *paths_[item]);
    paths_[item].reset();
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
    if (const std::string* p = present(item)) return *p;
    return std::nullopt;
}

void Vfs::reserve(std::size_t count) {
    if (paths_.size() < count) paths_.resize(count);
    keys_.reserve(count);
    exact_.reserve(count);
}

const std::string* Vfs::present(ItemIndex item) const {
    if (item >= paths_.size() || !paths_[item]) return nullptr;
    return &*paths_[item];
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
    if (!present(item)) return;
    const std::string old = *paths_[item];
    const std::string k = path::fold(old);
    const std::size_t n = depth(old);
    auto& every = all();
    // Keys below k sort right after it, among others that merely start with
    // its text ("docs-old" lies between "docs" and "docs/").
    std::vector<ItemIndex> moved;
    for (auto it = every.lower_bound({k, 0}); it != every.end() && it->first.starts_with(k); ++it)
        if (k.empty() || it->first.size() == k.size() || it->first[k.size()] == '/') moved.push_back(it->second);
    std::vector<std::pair<ItemIndex, std::string>> placed;
    for (ItemIndex j : moved) {
        const std::string* p = present(j);
        if (!p) continue;
        const auto [head, rest] = split_after(*p, n);
        if (j != item && head != old)
            if (auto other = exact_.find(std::string(head)); other != exact_.end() && other->second != item) continue;
        std::string fresh = new_path;
        if (j != item && !rest.empty()) fresh += "/" + std::string(rest);
        release_key(j, path::fold(*p));
        forget_exact(j, *p);
        placed.emplace_back(j, std::move(fresh));
    }
    for (auto& [j, fresh] : placed) {
        std::string folded = path::fold(fresh);
        every.emplace(folded, j);
        take_key(std::move(folded), j);
        exact_.insert_or_assign(fresh, j);
        paths_[j] = std::move(fresh);
    }
}

}  // namespace quorvy::team_drive::vfs
