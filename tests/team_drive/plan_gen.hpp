/*
 * Decodes a byte string into a drive state and checks the plan made for it. make() builds a base
 * tree, edits a local and a remote copy of it, and converts all three into model entries.
 * check_plan() passes them through reconcile::decide and plan::emit, replays the actions on disk
 * and gathers the faults as text. Every choice comes from the bytes in a fixed order, so the same
 * input gives the same case, and adding or moving a draw changes what existing inputs mean.
 */
#pragma once
// Random drive states from bytes: a synced base, then edits, moves, case
// changes and deletions on both sides; and the check that the plan for it
// replays cleanly on a real temporary tree, placing each item once and
// touching the work folder only for aside moves.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "team_drive/core/path.hpp"
#include "team_drive/plan/reconcile.hpp"
#include "team_drive/replay.hpp"

namespace quorvy::team_drive::testing {

class PlanGen {
public:
    // The bytes are borrowed, not copied, and must outlive the generator.
    PlanGen(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    struct Case {
        std::vector<model::BaseEntry> base;
        std::vector<model::LocalEntry> local;
        remote_tree::RemoteTree remote;
        plan::PlanContext ctx;
    };

    // Meant to run once per object: base_ and the read position are not reset, so a second call
    // would add to the old tree and reuse ids from "n0" on.
    Case make() {
        // Either every base node has a file id or none has, so matching is exercised both with and
        // without them.
        const bool file_ids = pick(2);
        const int count = 1 + pick(10);
        for (int k = 0; k < count; ++k) {
            Node n;
            n.kind = pick(3) == 0 ? model::Kind::Folder : model::Kind::File;
            // The parent is drawn from the nodes already stored, so the base cannot contain a
            // cycle, and it must be set before name_for looks for siblings.
            n.parent = folder_or_root(base_);
            n.name = name_for(base_, n.parent, k);
            n.id = "n" + std::to_string(k);
            n.size = 1 + pick(4);
            // Base content is 0 to 3, new files get 4 to 7 and edited ones 8 to 11, so a changed
            // file never hashes like its base.
            n.content = static_cast<std::uint8_t>(pick(4));
            n.file_id = file_ids ? std::optional<std::uint64_t>(k + 1) : std::nullopt;
            base_.push_back(n);
        }
        // Both copies keep the base's indices and ids; base_ itself stays as it was, as the last
        // synced state.
        std::vector<Node> local = base_, remote = base_;
        const int edits = pick(10);
        for (int e = 0; e < edits; ++e) edit(pick(2) ? local : remote, e);
        Case c;
        for (const auto& n : base_) {
            model::BaseEntry b{n.id, n.parent >= 0 ? std::optional(base_[n.parent].id) : std::nullopt, n.name, n.kind,
                               n.kind == model::Kind::File ? std::optional<std::string>("v1") : std::nullopt,
                               n.kind == model::Kind::File ? n.size : 0, n.kind == model::Kind::File ? 1000 : 0,
                               std::nullopt, n.file_id};
            if (n.kind == model::Kind::File) b.hash = hash_of(n.content);
            c.base.push_back(b);
        }
        lay_local(local, c.local);
        for (std::size_t k = 0; k < remote.size(); ++k) {
            const Node& n = remote[k];
            // Only a node deleted itself can be listed as gone. If folder n0 is deleted with that
            // flag, its child n1 is just absent from the tree, which gives the planner both kinds
            // of disappearance.
            if (!alive(remote, static_cast<int>(k))) {
                if (n.gone) c.remote.gone.insert(n.id);
                continue;
            }
            model::RemoteNode r{n.id, n.parent >= 0 ? std::optional(remote[n.parent].id) : std::nullopt, n.name, n.kind,
                                n.kind == model::Kind::File ? std::optional(n.version) : std::nullopt,
                                n.kind == model::Kind::File ? n.size : 0, n.can_edit};
            // No generated id has this text, so the parent cannot be found in the tree.
            if (n.orphan) r.parent_id = "missing";
            c.remote.nodes.emplace(r.node_id, r);
        }
        // Braces evaluate left to right, so the order of these draws is fixed. Once the bytes are
        // used up every draw is 0, giving a root that is not writable, leaving set and rules 0.
        c.ctx = {"Ana", "2024-05-01", pick(4) != 0, pick(8) == 0, static_cast<std::uint8_t>(pick(3))};
        return c;
    }

private:
    // One record serves all three sides. The parent is an index into the same vector, with -1 for
    // the top level, so nodes are marked dead and never erased; erasing would shift the indices.
    struct Node {
        std::string id, name;
        model::Kind kind = model::Kind::File;
        int parent = -1;
        std::uint64_t size = 1;
        std::uint8_t content = 0;
        std::optional<std::uint64_t> file_id;
        std::string version = "v1";
        bool can_edit = true, dead = false, gone = false, orphan = false;
        std::int64_t mtime = 1000;
    };

    // Gives 0 to k - 1 from one byte: byte 13 with k = 10 gives 3. With k of 1 or less no byte is
    // used, and past the end the result is 0, so any input length works.
    int pick(int k) { return k <= 1 ? 0 : (at_ < size_ ? data_[at_++] : 0) % k; }
    static model::Hash hash_of(std::uint8_t b) {
        model::Hash h{};
        h.fill(b);
        return h;
    }
    // A node lives only if no folder above it is dead. The limit of 64 exceeds any depth here, as
    // a tree has at most 10 base nodes and 9 added ones.
    static bool alive(const std::vector<Node>& t, int k) {
        for (int level = 0; k >= 0 && level < 64; ++level) {
            if (t[k].dead) return false;
            k = t[k].parent;
        }
        return true;
    }
    int folder_or_root(const std::vector<Node>& t) {
        std::vector<int> folders;
        for (std::size_t k = 0; k < t.size(); ++k)
            if (t[k].kind == model::Kind::Folder && alive(t, static_cast<int>(k))) folders.push_back(static_cast<int>(k));
        // One extra slot stands for the top level: with two folders, 0 gives -1, and 1 or 2 give
        // the first or second folder.
        const int p = pick(static_cast<int>(folders.size()) + 1);
        return p == 0 ? -1 : folders[p - 1];
    }
    // The pool mixes names that differ only in case or accent form with an ignored name and names
    // Windows refuses. The sharp s literal is split because the "e" after it would be read as part
    // of the hex escape.
    std::string raw_name() {
        static const char* pool[] = {"a",       "b",         "A",         "c.txt",     "C.TXT",       "d.txt",
                                     "R\xC3\xA9sum\xC3\xA9", "Re\xCC\x81sume\xCC\x81", "x~", "con",     "a:b",
                                     "Stra\xC3\x9F" "e", "strasse", "notes.txt", "Notes.txt", "report.final.pdf"};
        return pool[pick(sizeof pool / sizeof *pool)];
    }
    // A name that no sibling has (by folded text, as a synced base is).
    std::string name_for(const std::vector<Node>& t, int parent, int k) {
        std::string name = raw_name();
        // The suffix moves the tilde away from the end, so "x~" becomes "x~-3" and can be part of
        // a synced base.
        if (names::is_ignored(name)) name += "-" + std::to_string(k);
        for (const auto& n : t)
            if (n.parent == parent && path::fold(n.name) == path::fold(name)) return name + "-" + std::to_string(k);
        return name;
    }
    // True also when folder is k itself; the top level, -1, is inside nothing.
    bool inside(const std::vector<Node>& t, int k, int folder) const {
        for (int level = 0; folder >= 0 && level < 64; ++level) {
            if (folder == k) return true;
            folder = t[folder].parent;
        }
        return false;
    }
    // Edits use raw_name without the sibling check, so clashing, ignored and invalid names do
    // arise here, unlike in the base. Both numbers are drawn before the branch, so adding a node
    // also uses up the op byte.
    void edit(std::vector<Node>& t, int e) {
        const int k = pick(static_cast<int>(t.size()) + 1);
        const int op = pick(7);
        if (k == static_cast<int>(t.size())) {  // something new
            Node n;
            n.kind = pick(3) == 0 ? model::Kind::Folder : model::Kind::File;
            n.parent = folder_or_root(t);
            n.name = raw_name();
            // The edit number is shared by both sides, so ids are unique, and file ids from 100 up
            // stay clear of the base's 1 to 10.
            n.id = "r" + std::to_string(e);
            n.size = 1 + pick(4);
            n.content = static_cast<std::uint8_t>(4 + pick(4));
            n.file_id = 100 + e;
            t.push_back(n);
            return;
        }
        // Taken only after the branch that appends, since growing the vector would invalidate the
        // reference.
        Node& n = t[k];
        switch (op) {
        case 0: n.dead = true; n.gone = pick(2); break;
        case 1: n.name = raw_name(); break;
        case 2: {
            // A move into the folder itself or below it is dropped, as it would cut a loop off
            // from the top level.
            const int to = folder_or_root(t);
            if (!inside(t, k, to)) n.parent = to;
            break;
        }
        case 3:
            if (n.kind == model::Kind::File) {
                n.size = 1 + pick(4);
                n.content = static_cast<std::uint8_t>(8 + pick(4));
                n.mtime = 5000;
                // Starts at "v2" and differs for each edit, so it never equals the base's "v1".
                n.version = "v" + std::to_string(2 + e);
            }
            break;
        // Flips the case of an ASCII letter: "a" (0x61) becomes "A" (0x41). This makes renames
        // that change nothing but case.
        case 4: if (!n.name.empty()) n.name[0] = static_cast<char>(n.name[0] ^ 0x20); break;
        case 5: n.can_edit = !n.can_edit; break;
        case 6: n.orphan = pick(4) == 0; break;
        }
    }
    // Local entries of the alive nodes, sorted by path, one per exact path.
    void lay_local(const std::vector<Node>& t, std::vector<model::LocalEntry>& out) {
        std::map<std::string, model::LocalEntry> by_path;
        std::vector<std::string> paths(t.size());
        std::vector<bool> done(t.size(), false);
        // After moves a parent can sit at a higher index than its child, so passes repeat until
        // each parent has its path first.
        for (int pass = 0; pass < 64; ++pass)
            for (std::size_t k = 0; k < t.size(); ++k) {
                if (done[k] || !alive(t, static_cast<int>(k))) continue;
                const int p = t[k].parent;
                if (p >= 0 && !done[p]) continue;
                if (p >= 0 && t[p].kind != model::Kind::Folder) {
                    done[k] = true;
                    continue;
                }
                std::string name = t[k].name;
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "n";
                std::string path = p >= 0 ? paths[p] + "/" + name : name;
                // An empty parent path means the parent was not laid out; without this the child
                // would get a path starting with a slash.
                if (p >= 0 && paths[p].empty()) path.clear();
                while (!path.empty() && by_path.contains(path)) path += "_";
                // Stored after the clash is resolved, so children follow: a second "a" becomes
                // "a_" and its child "a_/b". Only exact matches clash, so "a" and "A" both stay.
                paths[k] = path;
                done[k] = true;
                if (path.empty()) continue;
                const Node& n = t[k];
                model::LocalEntry l{path, n.kind, 0, 0, std::nullopt, n.file_id};
                if (n.kind == model::Kind::File) {
                    l.size = n.size;
                    l.mtime_ms = n.mtime;
                    l.hash = hash_of(n.content);
                }
                by_path.emplace(path, l);
            }
        for (auto& [p, l] : by_path) out.push_back(l);
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::vector<Node> base_;
};

// Plans the case and replays it under `dir`; one line per fault.
inline std::vector<std::string> check_plan(const PlanGen::Case& c, const fs::path& dir) {
    auto all = reconcile::decide(c.base, c.local, c.remote, c.ctx);
    auto actions = plan::emit(all.items, all.cant_sync, c.ctx);
    std::vector<std::string> faults;
    // Runs parallel to all.items; an empty entry is an item with no place in the final tree and is
    // left out of the duplicate check.
    const auto targets = target_paths(all.items);
    // Compared by folded path, so "A.txt" and "a.txt" count as the same place.
    std::set<std::string> folded;
    for (std::size_t i = 0; i < all.items.size(); ++i)
        if (!targets[i].empty() && !folded.insert(path::fold(targets[i])).second)
            faults.push_back("two items placed at " + targets[i]);
    // An existing folder is accepted and not emptied, so each case needs a directory of its own.
    fs::create_directories(dir / "root");
    Replay r(dir / "root", dir / "lost");
    // The local state must be on disk before the actions run, and the targets are checked last,
    // against the tree the actions left behind. An empty result means no fault was found.
    r.lay_out(c.local);
    for (auto& f : r.run(actions)) faults.push_back(f);
    for (auto& f : check_targets(r, all.items, targets)) faults.push_back(f);
    return faults;
}

}  // namespace quorvy::team_drive::testing
