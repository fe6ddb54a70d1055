/*
 * Pairs each base entry with at most one local entry by working through a queue that starts at the
 * top level and appends children once their parent is settled. An entry is looked for at its
 * expected path, then by file id, then by content, and a hit is marked in taken so that no other
 * entry gets it. Because children are looked for below the place where their parent was found, a
 * renamed folder carries its contents along. The folded, file id and content tables are shared by
 * all entries and built at first use.
 */
#include "team_drive/plan/local_match.hpp"

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "team_drive/core/flat_index.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/core/remote_tree.hpp"

namespace quorvy::team_drive::local_match {

namespace {

using flat_index::FlatIndex;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Parent states of a queued base entry besides a matched local index.
constexpr std::size_t kAtRoot = kNone - 1;
constexpr std::size_t kNoParent = kNone;

}  // namespace

// Both result vectors use the indices of the two inputs. Base entries whose parents form a cycle
// never enter the queue, so they keep no match.
LocalMatch match_base(const std::vector<BaseEntry>& base, const std::vector<const LocalEntry*>& local) {
    LocalMatch out{std::vector<std::optional<std::size_t>>(base.size()), std::vector<bool>(local.size(), false)};

    // Local entries by their exact path; the folded, file id and content
    // lookups serve only entries that are not found where they were, and
    // are made when first needed.
    FlatIndex<std::string_view> by_exact(local.size());
    // With a path listed twice, by_exact knows only the first entry; the direct lookup is then
    // skipped and the folded chain, which holds both, is searched instead.
    bool repeated_paths = false;
    for (std::size_t j = 0; j < local.size(); ++j)
        if (!by_exact.try_emplace(local[j]->path, j).second) repeated_paths = true;

    // Folded path to local indices, chained in index order.
    std::optional<std::pair<std::unordered_map<std::string, std::size_t>, std::vector<std::size_t>>> by_path_made;
    auto by_path = [&]() -> const auto& {
        if (!by_path_made) {
            auto& [heads, next] = by_path_made.emplace();
            heads.reserve(local.size());
            next.assign(local.size(), kNone);
            // Runs backwards so that each new head has a lower index: with 2, 5 and 7 folding
            // alike, 7 is the first head, then 5 points to 7 and 2 to 5.
            for (std::size_t j = local.size(); j-- > 0;) {
                auto [at, fresh] = heads.try_emplace(path::fold(local[j]->path), j);
                if (!fresh) {
                    next[j] = at->second;
                    at->second = j;
                }
            }
        }
        return *by_path_made;
    };
    std::optional<std::unordered_map<std::uint64_t, std::size_t>> by_file_id_made;
    auto by_file_id = [&]() -> const auto& {
        if (!by_file_id_made) {
            auto& made = by_file_id_made.emplace();
            for (std::size_t j = 0; j < local.size(); ++j)
                if (local[j]->file_id) made.insert_or_assign(*local[j]->file_id, j);
        }
        return *by_file_id_made;
    };
    std::optional<std::map<std::pair<std::uint64_t, model::Hash>, std::vector<std::size_t>>> by_content_made;
    auto by_content = [&]() -> const auto& {
        if (!by_content_made) {
            auto& made = by_content_made.emplace();
            for (std::size_t j = 0; j < local.size(); ++j) {
                const LocalEntry& l = *local[j];
                if (l.kind == model::Kind::File && l.hash) made[{l.size, *l.hash}].push_back(j);
            }
        }
        return *by_content_made;
    };

    FlatIndex<std::string_view> by_node(base.size());
    // File id to the one base entry that has it, or kNone when several do.
    FlatIndex<std::uint64_t> base_by_file_id(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        by_node.try_emplace(base[i].node_id, i);
        if (base[i].file_id)
            if (auto [at, fresh] = base_by_file_id.try_emplace(*base[i].file_id, i); !fresh) *at = kNone;
    }
    // False only for an id that several base entries share, since such an id cannot tell them
    // apart.
    auto unique_file_id = [&](std::uint64_t id) {
        const auto* found = base_by_file_id.find(id);
        return !found || *found != kNone;
    };

    // Children of each base entry in base order, as one array of runs.
    std::vector<std::size_t> parent_of(base.size(), kNone);
    // Counts are stored one position to the right so that the running sum turns them into starts:
    // child counts 2, 0 and 1 give 0, 2, 2, 3, and the single child of entry 2 is at position 2.
    std::vector<std::size_t> child_start(base.size() + 1, 0);
    std::vector<std::pair<std::size_t, std::size_t>> queue;
    queue.reserve(base.size());
    std::vector<std::size_t> detached;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!base[i].parent_id) queue.emplace_back(i, kAtRoot);
        else if (const auto* p = by_node.find(*base[i].parent_id); !p) detached.push_back(i);
        else {
            parent_of[i] = *p;
            ++child_start[*p + 1];
        }
    }
    // Their parent is not in the base, so no path can be expected; only file id and content can
    // find them.
    for (std::size_t i : detached) queue.emplace_back(i, kNoParent);
    for (std::size_t i = 0; i < base.size(); ++i) child_start[i + 1] += child_start[i];
    std::vector<std::size_t> children(child_start[base.size()]);
    {
        std::vector<std::size_t> fill(child_start.begin(), child_start.end() - 1);
        for (std::size_t i = 0; i < base.size(); ++i)
            if (parent_of[i] != kNone) children[fill[parent_of[i]]++] = i;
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

    // Whether the file id of local entry j belongs to another single base entry. If files a and b
    // swapped names, the entry now at a carries the id of b, so the path test refuses it for a,
    // and the file id test then finds a at b.
    auto claimed_against = [&](std::size_t j, std::size_t i) {
        if (!local[j]->file_id) return false;
        const auto* owner = base_by_file_id.find(*local[j]->file_id);
        return owner && *owner != kNone && *owner != i;
    };
    auto eligible = [&](std::size_t j, std::size_t i) {
        return !out.taken[j] && local[j]->kind == base[i].kind && !claimed_against(j, i);
    };

    std::string expected;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const auto [i, parent] = queue[head];
        const BaseEntry& b = base[i];
        std::optional<std::size_t> match;
        if (parent != kNoParent) {
            if (parent == kAtRoot) expected = b.name;
            else {
                // Uses the present path of the parent, not its base path: with Docs found as
                // Papers, a.txt is expected at Papers/a.txt.
                expected = local[parent]->path;
                expected += '/';
                expected += b.name;
            }
            // The entry of that very text first, then any that folds alike.
            const auto* exact = repeated_paths ? nullptr : by_exact.find(expected);
            if (exact && eligible(*exact, i)) {
                match = *exact;
            } else {
                const auto& [heads, next] = by_path();
                if (auto c = heads.find(path::fold(expected)); c != heads.end()) {
                    for (int pass = 1; pass >= 0 && !match; --pass)
                        for (std::size_t j = c->second; j != kNone; j = next[j]) {
                            if (!eligible(j, i)) continue;
                            if (pass && local[j]->path != expected) continue;
                            match = j;
                            break;
                        }
                }
            }
        }
        // Reached when the path test gave nothing. A unique id is owned by this very entry, so
        // only taken and kind remain to be checked.
        if (!match && b.file_id && unique_file_id(*b.file_id)) {
            const auto& ids = by_file_id();
            if (auto f = ids.find(*b.file_id); f != ids.end())
                if (!out.taken[f->second] && local[f->second]->kind == b.kind) match = f->second;
        }
        if (!match && b.kind == model::Kind::File && b.hash) {
            const auto& contents = by_content();
            if (auto c = contents.find({b.size, *b.hash}); c != contents.end()) {
                std::optional<std::size_t> only;
                std::size_t count = 0;
                // Entries at a path the base knows are no candidates. One remaining entry counts
                // as the moved file, while two equal copies leave the choice open and give no
                // match.
                for (std::size_t j : c->second) {
                    if (out.taken[j] || base_paths().contains(path::fold(local[j]->path))) continue;
                    only = j;
                    ++count;
                }
                if (count == 1) match = only;
            }
        }
        if (match) {
            out.taken[*match] = true;
            out.base_local[i] = *match;
        }
        // Below an unmatched folder no path can be expected, so its children rely on file id or
        // content.
        const std::size_t child_parent = match ? *match : kNoParent;
        for (std::size_t k = child_start[i]; k < child_start[i + 1]; ++k) queue.emplace_back(children[k], child_parent);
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
