#pragma once
// Replays the local side of a plan on a real folder with the drive's own
// local operations, checking before each action that every path it names is
// as the plan says; remote steps only check the local paths they name. The
// downloads write "remote:<node>" so that the result can be inspected.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/readonly.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/plan/actions.hpp"
#include "team_drive/plan/items.hpp"

namespace quorvy::team_drive::testing {

namespace fs = std::filesystem;

class Replay {
public:
    Replay(fs::path root, fs::path lost) : root_(std::move(root)), lost_(std::move(lost)) {}

    // Lays the local entries out on disk (files hold "local:<path>").
    void lay_out(const std::vector<model::LocalEntry>& local) {
        for (const auto& l : local) {
            const fs::path p = at(l.path);
            if (l.kind == model::Kind::Folder) fs::create_directories(p);
            else {
                fs::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << "local:" << l.path;
            }
        }
    }

    // Runs the plan; one line per fault found.
    std::vector<std::string> run(const actions::Plan& plan) {
        faults_.clear();
        for (std::size_t n = 0; n < plan.size(); ++n) {
            step_ = n;
            step(plan[n]);
        }
        return faults_;
    }

    fs::path at(const std::string& rel) const { return scan::abs_path(root_, rel); }
    bool is_file(const std::string& rel) const {
        struct stat st {};
        return ::lstat(at(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    bool is_dir(const std::string& rel) const {
        struct stat st {};
        return ::lstat(at(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    bool parent_is_dir(const std::string& rel) const {
        const auto slash = rel.rfind('/');
        return slash == std::string::npos || is_dir(rel.substr(0, slash));
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    void fault(const std::string& what, const actions::Action& a) {
        faults_.push_back("step " + std::to_string(step_) + ": " + what + " (" + std::string(actions::reported_path(a)) + ")");
    }
    static bool in_work_dir(const std::string& rel) { return rel == ".quorvy" || rel.starts_with(".quorvy/"); }
    static bool is_aside(const std::string& rel) { return rel.starts_with(".quorvy/moving/"); }

    void write_download(const std::string& rel, const std::string& node) const {
        std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << "remote:" << node;
    }

    void step(const actions::Action& a) {
        using A = actions::Action;
        if (const auto* m = a.as<A::MoveLocal>()) {
            if ((in_work_dir(m->from) && !is_aside(m->from)) || (in_work_dir(m->to) && !is_aside(m->to)))
                return fault("names the work folder", a);
            if (!local_ops::exists(at(m->from))) return fault("nothing to move at " + m->from, a);
            if (!m->case_only && local_ops::exists(at(m->to))) return fault("target taken", a);
            if (auto r = local_ops::rename(root_, m->from, root_, m->to, m->case_only); !r)
                return fault("rename failed: " + r.error().message(), a);
            return;
        }
        if (in_work_dir(std::string(actions::reported_path(a)))) return fault("names the work folder", a);
        if (const auto* x = a.as<A::RemoveLocalFile>()) {
            if (!is_file(x->path)) return fault("no file to remove", a);
            readonly::make_writable(root_, x->path);
            fs::remove(at(x->path));
        } else if (const auto* x = a.as<A::MoveToLostAccess>()) {
            if (!local_ops::exists(at(x->path))) return fault("nothing to move to lost access", a);
            fs::create_directories(lost_);
            const fs::path to = local_ops::free_path(lost_ / at(x->path).filename());
            if (auto r = local_ops::rename(root_, x->path, lost_, to.filename().string(), false); !r) return fault("lost-access move failed", a);
        } else if (const auto* x = a.as<A::CreateLocalFolder>()) {
            if (local_ops::exists(at(x->path))) return fault("folder place taken", a);
            if (!parent_is_dir(x->path)) return fault("no parent folder", a);
            fs::create_directory(at(x->path));
        } else if (a.as<A::TrashRemote>()) {
            // Nothing local to check: another node's item may rightly stand
            // at the trashed node's place (two nodes that fold alike).
        } else if (const auto* x = a.as<A::MoveRemote>()) {
            if (!local_ops::exists(at(x->path))) return fault("moved item not at its new place", a);
        } else if (const auto* x = a.as<A::CreateRemoteFolder>()) {
            if (!is_dir(x->path)) return fault("no local folder for the new remote folder", a);
        } else if (const auto* x = a.as<A::Upload>()) {
            if (!is_file(x->path)) return fault("no file to upload", a);
        } else if (const auto* x = a.as<A::Download>()) {
            if (!parent_is_dir(x->path)) return fault("download parent missing", a);
            if (!x->expect && local_ops::exists(at(x->path))) return fault("download target taken", a);
            if (x->expect && !is_file(x->path)) return fault("expected file missing", a);
            write_download(x->path, x->node);
        } else if (const auto* x = a.as<A::KeepBoth>()) {
            if (in_work_dir(x->aside)) return fault("conflict copy in the work folder", a);
            if (!is_file(x->path)) return fault("no local file to keep", a);
            if (local_ops::exists(at(x->aside))) return fault("conflict copy name taken", a);
            if (auto r = local_ops::rename(root_, x->path, root_, x->aside, false); !r) return fault("set aside failed", a);
            write_download(x->path, x->node);
        } else if (const auto* x = a.as<A::RecordBase>()) {
            if (!local_ops::exists(at(x->path))) return fault("nothing to record", a);
        } else if (const auto* x = a.as<A::RemoveLocalFolder>()) {
            if (!is_dir(x->path)) return fault("no folder to remove", a);
            (void)local_ops::remove_dir_if_empty(root_, x->path);  // not_empty is a reported outcome
        }
    }

    fs::path root_;
    fs::path lost_;
    std::size_t step_ = 0;
    std::vector<std::string> faults_;
};

// After a replay: every synced item stands at its target path, with its kind.
inline std::vector<std::string> check_targets(const Replay& r, const std::vector<items::Item>& list,
                                              const std::vector<std::string>& target_paths) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is(items::Verdict::Sync) || target_paths[i].empty()) continue;
        const bool ok = list[i].kind == model::Kind::Folder ? r.is_dir(target_paths[i]) : r.is_file(target_paths[i]);
        if (!ok) out.push_back("item " + std::to_string(i) + " not at " + target_paths[i]);
    }
    if (std::error_code ec; fs::exists(r.at(".quorvy/moving"), ec) && !fs::is_empty(r.at(".quorvy/moving"), ec))
        out.push_back("something stayed in .quorvy/moving");
    return out;
}

// The target path of every synced item, built from its target places.
inline std::vector<std::string> target_paths(const std::vector<items::Item>& list) {
    std::vector<std::string> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is(items::Verdict::Sync) || !list[i].target_at) continue;
        std::string p = list[i].target_at->name;
        std::optional<items::Index> up = list[i].target_at->parent;
        for (std::size_t level = 0; up && level <= 4096; ++level) {
            const auto& a = list[*up];
            if (!a.target_at) break;
            p = a.target_at->name + "/" + p;
            up = a.target_at->parent;
        }
        out[i] = p;
    }
    return out;
}

}  // namespace quorvy::team_drive::testing
