#include "team_drive/plan/local_match.hpp"

#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "team_drive/core/path.hpp"
#include "team_drive/core/remote_tree.hpp"

namespace quorvy::team_drive::local_match {

LocalMatch match_base(const std::vector<BaseEntry>& base, const std::vector<const LocalEntry*>& local) {
    LocalMatch out{std::vector<std::optional<std::size_t>>(base.size()), std::vector<bool>(local.size(), false)};

    std::unordered_map<std::string, std::vector<std::size_t>> by_path;
    by_path.reserve(local.size());
    std::unordered_map<std::uint64_t, std::size_t> by_file_id;
    std::map<std::pair<std::uint64_t, model::Hash>, std::vector<std::size_t>> by_content;
    for (std::size_t j = 0; j < local.size(); ++j) {
        const LocalEntry& l = *local[j];
        by_path[path::fold(l.path)].push_back(j);
        if (l.file_id) by_file_id.insert_or_assign(*l.file_id, j);
        if (l.kind == model::Kind::File && l.hash) by_content[{l.size, *l.hash}].push_back(j);
    }

    std::unordered_map<std::string, std::size_t> by_node;
    std::unordered_map<std::uint64_t, std::size_t> file_id_count;
    for (std::size_t i = 0; i < base.size(); ++i) {
        by_node.emplace(base[i].node_id, i);
        if (base[i].file_id) ++file_id_count[*base[i].file_id];
    }
    std::unordered_map<std::uint64_t, std::size_t> base_by_file_id;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (base[i].file_id && file_id_count[*base[i].file_id] == 1) base_by_file_id.emplace(*base[i].file_id, i);

    std::vector<std::size_t> roots, detached;
    std::unordered_map<std::size_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!base[i].parent_id) roots.push_back(i);
        else if (auto p = by_node.find(*base[i].parent_id); p == by_node.end()) detached.push_back(i);
        else children[p->second].push_back(i);
    }

    // The folded base paths serve only the content test: made when it first runs.
    std::optional<std::unordered_set<std::string>> base_paths_made;
    auto base_paths = [&]() -> const std::unordered_set<std::string>& {
        if (!base_paths_made) {
            remote_tree::Links links;
            for (const auto& b : base) links.emplace(b.node_id, std::make_pair(b.parent_id, b.name));
            auto& made = base_paths_made.emplace();
            for (const auto& [id, p] : remote_tree::resolve_paths(links).paths) made.insert(path::fold(p));
        }
        return *base_paths_made;
    };

    auto claimed_against = [&](std::size_t j, std::size_t i) {
        if (!local[j]->file_id) return false;
        auto owner = base_by_file_id.find(*local[j]->file_id);
        return owner != base_by_file_id.end() && owner->second != i;
    };

    std::deque<std::pair<std::size_t, std::optional<std::string>>> queue;
    for (std::size_t i : roots) queue.emplace_back(i, std::string());
    for (std::size_t i : detached) queue.emplace_back(i, std::nullopt);
    while (!queue.empty()) {
        auto [i, parent_path] = std::move(queue.front());
        queue.pop_front();
        const BaseEntry& b = base[i];
        std::optional<std::size_t> match;
        if (parent_path) {
            const std::string expected = parent_path->empty() ? b.name : *parent_path + "/" + b.name;
            if (auto c = by_path.find(path::fold(expected)); c != by_path.end()) {
                for (int exact = 1; exact >= 0 && !match; --exact)
                    for (std::size_t j : c->second) {
                        if (out.taken[j] || local[j]->kind != b.kind || claimed_against(j, i)) continue;
                        if (exact && local[j]->path != expected) continue;
                        match = j;
                        break;
                    }
            }
        }
        if (!match && b.file_id && file_id_count[*b.file_id] <= 1)
            if (auto f = by_file_id.find(*b.file_id); f != by_file_id.end())
                if (!out.taken[f->second] && local[f->second]->kind == b.kind) match = f->second;
        if (!match && b.kind == model::Kind::File && b.hash)
            if (auto c = by_content.find({b.size, *b.hash}); c != by_content.end()) {
                std::optional<std::size_t> only;
                std::size_t count = 0;
                for (std::size_t j : c->second) {
                    if (out.taken[j] || base_paths().contains(path::fold(local[j]->path))) continue;
                    only = j;
                    ++count;
                }
                if (count == 1) match = only;
            }
        std::optional<std::string> child_path;
        if (match) {
            out.taken[*match] = true;
            out.base_local[i] = *match;
            child_path = local[*match]->path;
        }
        if (auto c = children.find(i); c != children.end())
            for (std::size_t child : c->second) queue.emplace_back(child, child_path);
    }
    return out;
}

LocalMatch match_base(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local) {
    std::vector<const LocalEntry*> refs;
    refs.reserve(local.size());
    for (const auto& l : local) refs.push_back(&l);
    return match_base(base, refs);
}

}  // namespace quorvy::team_drive::local_match
