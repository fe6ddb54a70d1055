#include "team_drive/plan/vfs.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "team_drive/core/path.hpp"

namespace quorvy::team_drive::vfs {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

std::size_t depth(std::string_view path) {
    if (path.empty()) return 0;
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

Vfs::Text Vfs::keep(std::string_view text) {
    if (text.size() > left_) {
        const std::size_t size = std::max(kBlock, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    char* at = free_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    const std::string_view kept(at, text.size());
    return {kept, Table::hash(kept)};
}

Vfs::Entry* Vfs::entry(ItemIndex item) {
    return item < items_.size() && items_[item].present ? &items_[item] : nullptr;
}

const Vfs::Entry* Vfs::entry(ItemIndex item) const {
    return item < items_.size() && items_[item].present ? &items_[item] : nullptr;
}

void Vfs::forget_exact(ItemIndex item, const Text& path) {
    const auto* e = exact_.find(path.text, path.hash);
    if (e && *e == item) exact_.erase(path.text, path.hash);
}

std::set<std::pair<std::string_view, ItemIndex>>& Vfs::all() {
    if (!all_) {
        auto& made = all_.emplace();
        for (ItemIndex i = 0; i < items_.size(); ++i)
            if (items_[i].present) made.emplace(items_[i].folded.text, i);
    }
    return *all_;
}

void Vfs::take_key(const Text& folded, ItemIndex item) {
    auto [key, fresh] = keys_.try_emplace(folded.text, item, folded.hash);
    if (fresh) return;
    if (*key != item) shared_ = true;
    *key = item;
}

void Vfs::release_key(ItemIndex item, const Text& folded) {
    const auto* key = keys_.find(folded.text, folded.hash);
    const bool holds = key && *key == item;
    if (holds && shared_) all();
    if (all_) all_->erase({folded.text, item});
    if (!holds) return;
    keys_.erase(folded.text, folded.hash);
    if (!all_) return;
    if (auto other = all_->lower_bound({folded.text, 0}); other != all_->end() && other->first == folded.text)
        keys_.try_emplace(folded.text, other->second, folded.hash);
}

void Vfs::place(ItemIndex item, const Text& path, const Text& folded) {
    take_key(folded, item);
    if (item >= items_.size()) items_.resize(item + 1);
    items_[item] = {path, folded, true};
    auto [exact, fresh] = exact_.try_emplace(path.text, item, path.hash);
    if (!fresh) *exact = item;
}

void Vfs::add(ItemIndex item, std::string_view path) {
    const Text kept = keep(path);
    const std::string f = path::fold(path);
    // Lower-case text is its own folded form and is kept once.
    const Text folded = f == kept.text ? kept : keep(f);
    if (all_) all_->emplace(folded.text, item);
    if (const Entry* old = entry(item)) {
        forget_exact(item, old->path);
        if (all_ && old->folded.text != folded.text) all_->erase({old->folded.text, item});
    }
    place(item, kept, folded);
}

void Vfs::remove(ItemIndex item) {
    Entry* e = entry(item);
    if (!e) return;
    const Entry old = *e;
    release_key(item, old.folded);
    forget_exact(item, old.path);
    items_[item].present = false;
}

std::optional<ItemIndex> Vfs::at(std::string_view path) const {
    const auto* found = keys_.find(path::fold(path));
    if (!found) return std::nullopt;
    return *found;
}

std::optional<ItemIndex> Vfs::at_exact(std::string_view path) const {
    const auto* found = exact_.find(path);
    if (!found) return std::nullopt;
    return *found;
}

std::optional<ItemIndex> Vfs::at_own(ItemIndex item) const {
    const Entry* e = entry(item);
    if (!e) return std::nullopt;
    const auto* found = keys_.find(e->folded.text, e->folded.hash);
    if (!found) return std::nullopt;
    return *found;
}

void Vfs::reserve(std::size_t count) {
    if (items_.size() < count) items_.resize(count);
    keys_.reserve(count);
    exact_.reserve(count);
}

std::optional<std::string_view> Vfs::present(ItemIndex item) const {
    if (const Entry* e = entry(item)) return e->path.text;
    return std::nullopt;
}

std::optional<std::string> Vfs::path_of(ItemIndex item) const {
    if (const auto p = present(item)) return std::string(*p);
    return std::nullopt;
}

std::optional<std::string_view> Vfs::present_folded(ItemIndex item) const {
    if (const Entry* e = entry(item)) return e->folded.text;
    return std::nullopt;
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

void Vfs::mv(ItemIndex item, std::string_view new_path) {
    const Entry* e = entry(item);
    if (!e) return;
    // Arena text: stays valid while entries change.
    const std::string_view old = e->path.text;
    const std::string_view k = e->folded.text;
    const std::size_t n = depth(old);
    auto& every = all();
    // Keys below k sort right after it, among others that merely start with
    // its text ("docs-old" lies between "docs" and "docs/").
    std::vector<ItemIndex> moved;
    for (auto it = every.lower_bound({k, 0}); it != every.end() && it->first.starts_with(k); ++it)
        if (k.empty() || it->first.size() == k.size() || it->first[k.size()] == '/') moved.push_back(it->second);
    std::vector<std::pair<ItemIndex, std::string>> placed;
    for (ItemIndex j : moved) {
        const Entry* at_j = entry(j);
        if (!at_j) continue;
        const Entry was = *at_j;
        const auto [head, rest] = split_after(was.path.text, n);
        if (j != item && head != old)
            if (const auto* other = exact_.find(head); other && *other != item) continue;
        std::string fresh(new_path);
        if (j != item && !rest.empty()) {
            fresh += '/';
            fresh += rest;
        }
        release_key(j, was.folded);
        forget_exact(j, was.path);
        placed.emplace_back(j, std::move(fresh));
    }
    for (auto& [j, fresh] : placed) {
        const Text kept = keep(fresh);
        const std::string f = path::fold(fresh);
        const Text folded = f == kept.text ? kept : keep(f);
        every.emplace(folded.text, j);
        place(j, kept, folded);
    }
}

}  // namespace quorvy::team_drive::vfs
