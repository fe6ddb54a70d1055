// The chat worktree registry: the record, its file and the lookups over it.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent_code/agent_code.hpp"
#include "agent_code/errors.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "common/json_canonical.hpp"
#include "mcp/settings.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;

namespace worktree {
namespace {

using Field = std::pair<const char*, std::string Worktree::*>;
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

void Registry::put(Worktree wt) {
    std::erase_if(worktrees, [&](const Worktree& w) { return w.chat_id == wt.chat_id; });
    worktrees.push_back(std::move(wt));
}

const Worktree* Registry::find(std::string_view chat_id) const {
    for (const auto& w : worktrees)
        if (w.chat_id == chat_id) return &w;
    return nullptr;
}

Result<std::string> serialise(const Registry& registry) {
    Json list = Json::array();
    for (const auto& w : registry.worktrees) list.push_back(to_json(w));
    Json file = Json::object();
    file["worktrees"] = std::move(list);
    try {
        return file.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<Registry> parse(std::string_view text) {
    // The shared reader refuses duplicate keys at every level.
    auto file = common::json::read(text);
    if (!file || !file->is_object()) return std::nullopt;
    Registry registry;
    auto list = file->find("worktrees");
    if (list == file->end()) return registry;
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
        if (!item.is_object()) return std::nullopt;
        Worktree wt;
        for (const auto& [key, member] : kFields) {
            auto v = item.find(key);
            if (v == item.end() || !v->is_string()) return std::nullopt;
            wt.*member = v->get<std::string>();
        }
        registry.worktrees.push_back(std::move(wt));
    }
    return registry;
}

Registry load_from(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    return parse(bytes.str()).value_or(Registry{});
}

Result<fs::path> worktrees_root() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(std::string(kNoHomeFolder));
    return fs::path(home) / ".quorvy" / "worktrees";
}

}  // namespace worktree

namespace worktree_cmds {

std::mutex REGISTRY_LOCK;

Result<fs::path> registry_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "agent" / "worktrees.json";
}

Registry registry(const framework::AppHandle& app) {
    auto file = registry_path(app);
    if (!file) return {};
    return worktree::load_from(*file);
}

Result<void> save(const framework::AppHandle& app, const Registry& reg) {
    auto bytes = worktree::serialise(reg);
    if (!bytes) return std::unexpected(bytes.error());
    auto file = registry_path(app);
    if (!file) return std::unexpected(file.error());
    return mcp::settings::write_atomic(*file, *bytes);
}

Result<Worktree> of_chat(const framework::AppHandle& app, std::string_view chat_id) {
    const Registry reg = registry(app);
    const Worktree* found = reg.find(chat_id);
    if (!found) return std::unexpected(std::string(kNoWorktree));
    auto root = worktree::worktrees_root();
    if (!root) return std::unexpected(root.error());
    Worktree wt = *found;
    if (auto ok = worktree_remove::verify(wt, *root); !ok) return std::unexpected(ok.error());
    return wt;
}

Result<std::string> resolve_worktree(const framework::AppHandle& app, std::string_view chat_id) {
    auto wt = of_chat(app, chat_id);
    if (!wt) {
        if (wt.error() == kNoWorktree) return std::unexpected(std::string(kUnknownProjectFolder));
        return std::unexpected(wt.error());
    }
    return wt->folder;
}

}  // namespace worktree_cmds

}  // namespace quorvy::agent_code
