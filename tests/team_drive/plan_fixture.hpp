/*
 * Turns a few short arguments into base, local and remote entries, and turns planned actions back
 * into text. The defaults agree across the builders, so a file built with the same name in all
 * three views counts as unchanged, and a test passes only the values that differ. A plan is
 * rendered action by action in its own order, so comparing the lines checks the sequence as well
 * as the content.
 */
#pragma once
// Small builders for the three views of a pass, and a one-line text for each
// action so that plans compare as lists of lines.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "team_drive/core/model.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_drive/plan/actions.hpp"
#include "team_drive/plan/plan.hpp"

namespace quorvy::team_drive::testing {

using model::BaseEntry;
using model::Hash;
using model::Kind;
using model::LocalEntry;
using model::RemoteNode;
using remote_tree::RemoteTree;
using Opt = std::optional<std::string>;

// Fills the whole hash with one byte, so equal content numbers mean equal hashes and different
// numbers never collide.
inline Hash h(std::uint8_t b) {
    Hash out{};
    out.fill(b);
    return out;
}

// Files default to 3 bytes, time 1000, content 1, version "v1".
inline BaseEntry bfile(std::string id, Opt parent, std::string name, std::string version = "v1", std::uint64_t size = 3,
                       std::uint8_t content = 1, std::optional<std::uint64_t> file_id = std::nullopt) {
    // Initialised by position, so the order must follow the fields of BaseEntry. The literal 1000
    // is the time and matches the default of lfile; a differing time there makes the local file
    // look touched.
    return {std::move(id), std::move(parent), std::move(name), Kind::File, std::move(version), size, 1000, h(content), file_id};
}
// Folders carry no version or hash and have zero size and time, here and in ldir; rdir likewise
// has no version and zero size.
inline BaseEntry bdir(std::string id, Opt parent, std::string name, std::optional<std::uint64_t> file_id = std::nullopt) {
    return {std::move(id), std::move(parent), std::move(name), Kind::Folder, std::nullopt, 0, 0, std::nullopt, file_id};
}
// The time comes last in the parameters although the entry stores it before the hash, because
// tests set it least often by position: size and content come first.
inline LocalEntry lfile(std::string path, std::uint64_t size = 3, std::uint8_t content = 1,
                        std::optional<std::uint64_t> file_id = std::nullopt, std::int64_t mtime = 1000) {
    return {std::move(path), Kind::File, size, mtime, h(content), file_id};
}
inline LocalEntry ldir(std::string path, std::optional<std::uint64_t> file_id = std::nullopt) {
    return {std::move(path), Kind::Folder, 0, 0, std::nullopt, file_id};
}
// A remote node has no content hash; a remote change is expressed through the version, for example
// "v2" against the base's "v1".
inline RemoteNode rfile(std::string id, Opt parent, std::string name, std::string version = "v1", std::uint64_t size = 3,
                        bool can_edit = true) {
    return {std::move(id), std::move(parent), std::move(name), Kind::File, std::move(version), size, can_edit};
}
inline RemoteNode rdir(std::string id, Opt parent, std::string name, bool can_edit = true) {
    return {std::move(id), std::move(parent), std::move(name), Kind::Folder, std::nullopt, 0, can_edit};
}
// Ids in gone are taken as given and not compared with the nodes, so a test decides itself whether
// an absent id is also reported as gone.
inline RemoteTree tree(const std::vector<RemoteNode>& nodes, std::set<std::string> gone = {}) {
    RemoteTree t;
    for (const auto& n : nodes) t.nodes.emplace(n.node_id, n);
    t.gone = std::move(gone);
    return t;
}

// The fixed name and date make conflict names predictable, such as "a (conflict, Ana,
// 2024-05-01).txt".
inline plan::PlanContext context(bool root_writable = true, bool leaving = false, std::uint8_t rules = 2) {
    return {"Ana", "2024-05-01", root_writable, leaving, rules};
}

// A parent that the plan itself creates is named by its path, an existing one by its id:
// "created:a/b" against "node:n3".
inline std::string parent_text(const actions::Parent& p) {
    using actions::Parent;
    if (std::holds_alternative<Parent::Root>(p.at)) return "root";
    if (const auto* n = std::get_if<Parent::Node>(&p.at)) return "node:" + n->id;
    return "created:" + std::get<Parent::Created>(p.at).path;
}

// Tries the action kinds one after another. The last is fetched with std::get, which throws for
// any kind not handled above, so a new kind needs its own line here. Expected plans in tests are
// compared with this exact wording.
inline std::string describe(const actions::Action& a) {
    using A = actions::Action;
    // The space belongs to the optional part, so an action without an id ends cleanly:
    // "RemoveLocalFile a.txt" or "RemoveLocalFile a.txt #n1".
    auto node = [](const Opt& n) { return n ? " #" + *n : std::string(); };
    if (const auto* x = a.as<A::Problem>()) return "Problem " + x->path + " " + x->problem.code();
    if (const auto* x = a.as<A::RemoveLocalFile>()) return "RemoveLocalFile " + x->path + node(x->node);
    if (const auto* x = a.as<A::MoveToLostAccess>()) return "MoveToLostAccess " + x->path + node(x->node);
    if (const auto* x = a.as<A::MoveLocal>())
        return "MoveLocal " + x->from + " -> " + x->to + (x->case_only ? " case" : "");
    if (const auto* x = a.as<A::CreateLocalFolder>()) return "CreateLocalFolder " + x->path + " #" + x->node;
    if (const auto* x = a.as<A::TrashRemote>()) return "TrashRemote #" + x->node + " " + x->path;
    if (const auto* x = a.as<A::MoveRemote>())
        return "MoveRemote #" + x->node + " " + parent_text(x->parent) + " " + x->name + " " + x->path;
    if (const auto* x = a.as<A::CreateRemoteFolder>())
        return "CreateRemoteFolder " + parent_text(x->parent) + " " + x->name + " " + x->path + node(x->replaces);
    // A new version shows the version it builds on, "Upload a.txt version #n1@v1"; a new file
    // shows parent and name, "Upload a.txt new root a.txt".
    if (const auto* x = a.as<A::Upload>()) {
        if (const auto* e = std::get_if<actions::UploadTo::Existing>(&x->to.to))
            return "Upload " + x->path + " version #" + e->node + "@" + e->base_version;
        const auto& n = std::get<actions::UploadTo::New>(x->to.to);
        return "Upload " + x->path + " new " + parent_text(n.parent) + " " + n.name + node(n.replaces);
    }
    if (const auto* x = a.as<A::Download>())
        return "Download " + x->path + " #" + x->node + "@" + x->version + (x->expect ? " expect" : "");
    // "none" marks a missing copy parent, which keeps it distinct from a copy placed at "root".
    if (const auto* x = a.as<A::KeepBoth>())
        return "KeepBoth " + x->path + " aside " + x->aside + " copy " +
               (x->copy_parent ? parent_text(*x->copy_parent) : std::string("none")) + (x->compare_first ? " compare" : "");
    if (const auto* x = a.as<A::RecordBase>()) return "RecordBase " + x->path + " #" + x->node;
    if (const auto* x = a.as<A::Forget>()) return "Forget #" + x->node;
    const auto& x = std::get<A::RemoveLocalFolder>(a.what);
    return "RemoveLocalFolder " + x.path + node(x.node);
}

inline std::vector<std::string> describe(const actions::Plan& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan) out.push_back(describe(a));
    return out;
}

}  // namespace quorvy::team_drive::testing
