// The registry record and its file: the exact text written, the strict
// reader, and the folder that holds every chat worktree.
#include <cstdlib>
#include <sstream>

#include "agent_code/worktree/worktree.hpp"
#include "common/json_canonical.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;

namespace worktree {
namespace {

using Field = std::pair<const char*, std::string Worktree::*>;
// Writer and reader both walk this table, so a new entry is at once written by to_json and
// demanded by records_of. A file that lacks the new key then has its lists refused.
constexpr Field kFields[] = {
    {"chatId", &Worktree::chat_id}, {"path", &Worktree::path},
    {"folder", &Worktree::folder},  {"branch", &Worktree::branch},
    {"base", &Worktree::base},      {"baseBranch", &Worktree::base_branch},
    {"repo", &Worktree::repo},      {"name", &Worktree::name},
};

}  // namespace

Json to_json(const Worktree& wt) {
    Json out = Json::object();
    for (const auto& [key, member] : kFields) out[key] = wt.*member;
    return out;
}

// Keeps at most one record per chat: an older one with the same chat_id is dropped and the new one
// goes to the end. Taking wt by value lets a caller pass a record that lives in this same vector.
void Registry::put(Worktree wt) {
    std::erase_if(worktrees, [&](const Worktree& w) { return w.chat_id == wt.chat_id; });
    worktrees.push_back(std::move(wt));
}

// Looks only in worktrees, not in pending or removing. The pointer leads into the vector, so a
// later put may leave it dangling.
const Worktree* Registry::find(std::string_view chat_id) const {
    for (const auto& w : worktrees)
        if (w.chat_id == chat_id) return &w;
    return nullptr;
}

Result<std::string> serialise(const Registry& registry) {
    const auto listed = [](const std::vector<Worktree>& records) {
        Json list = Json::array();
        for (const auto& w : records) list.push_back(to_json(w));
        return list;
    };
    Json file = Json::object();
    file["worktrees"] = listed(registry.worktrees);
    // An empty pending or removing list is left out of the file, while "worktrees" is written even
    // when empty.
    if (!registry.pending.empty()) file["pending"] = listed(registry.pending);
    if (!registry.removing.empty()) {
        Json list = Json::array();
        for (const auto& r : registry.removing) {
            Json item = to_json(r.wt);
            item["deleteBranch"] = r.delete_branch;
            list.push_back(std::move(item));
        }
        file["removing"] = std::move(list);
    }
    // dump throws on a string that is not valid UTF-8, as a path or branch name can be; the caller
    // gets that as an error.
    try {
        return file.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// All or nothing: one item with a missing or non-string field refuses the whole list. An empty
// array is a valid empty list, and extra keys such as "deleteBranch" are ignored.
std::optional<std::vector<Worktree>> records_of(const Json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<Worktree> out;
    for (const auto& item : list) {
        if (!item.is_object()) return std::nullopt;
        Worktree wt;
        for (const auto& [key, member] : kFields) {
            auto v = item.find(key);
            if (v == item.end() || !v->is_string()) return std::nullopt;
            wt.*member = v->get<std::string>();
        }
        out.push_back(std::move(wt));
    }
    return out;
}

}  // namespace

std::optional<Registry> parse(std::string_view text) {
    // The shared reader refuses duplicate keys at every level.
    auto file = common::json::read(text);
    if (!file || !file->is_object()) return std::nullopt;
    Registry registry;
    // A damaged "pending" list loses only itself.
    if (auto pending = file->find("pending"); pending != file->end())
        registry.pending = records_of(*pending).value_or(std::vector<Worktree>{});
    // So does a damaged "removing" list.
    if (auto removing = file->find("removing"); removing != file->end()) {
        if (auto records = records_of(*removing)) {
            // records_of keeps one record per item in order, so index i names the same entry in
            // both lists. A missing or non-boolean flag counts as false, which keeps the branch.
            for (std::size_t i = 0; i < records->size(); ++i) {
                const auto flag = (*removing)[i].find("deleteBranch");
                const bool delete_branch = flag != (*removing)[i].end() && flag->is_boolean() && flag->get<bool>();
                registry.removing.push_back({std::move((*records)[i]), delete_branch});
            }
        }
    }
    auto list = file->find("worktrees");
    if (list == file->end()) return registry;
    auto records = records_of(*list);
    // Unlike the two lists above, a damaged "worktrees" list refuses the whole registry; a missing
    // one is taken as empty.
    if (!records) return std::nullopt;
    registry.worktrees = std::move(*records);
    return registry;
}

Registry load_from(const fs::path& file) {
    // At most 16 MiB: the worktrees this program recorded.
    fs_guard::RegularFileStream in(file, std::uint64_t{16} << 20);
    // A file that cannot be opened, a read error and refused text all end as an empty registry, so
    // callers cannot tell them apart.
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    return parse(bytes.str()).value_or(Registry{});
}

Result<fs::path> worktrees_root() {
    // Beneath the home as it is reached: the worktrees folder is opened without links.
    if (auto home = fs_guard::user_home()) return home->path / ".quorvy" / "worktrees";
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, since joining to it would give the relative path
    // ".quorvy/worktrees".
    if (!home || !*home) return std::unexpected(std::string(kNoHomeFolder));
    return fs::path(home) / ".quorvy" / "worktrees";
}

}  // namespace worktree

}  // namespace quorvy::agent_code
