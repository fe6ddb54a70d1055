// The registry of the open account and the lookups over it.
#include "agent_code/agent_code.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "mcp/server/settings.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;

namespace worktree_cmds {

// The functions below don't take this lock, so a caller that loads, changes and saves the registry
// has to hold it across all three steps.
std::mutex REGISTRY_LOCK;

Result<fs::path> registry_path(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "agent" / "worktrees.json";
}

// With no account folder this gives an empty registry, not an error, so of_chat then answers
// kNoWorktree.
Registry registry(const framework::AppHandle& app) {
    auto file = registry_path(app);
    if (!file) return {};
    return worktree::load_from(*file);
}

// Writes the whole registry, so an entry absent from reg is lost; a failure to serialise returns
// before the file is touched.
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
    // A copy, since found points into reg, which ends with this call.
    Worktree wt = *found;
    if (auto ok = worktree_remove::verify(wt, *root); !ok) return std::unexpected(ok.error());
    return wt;
}

Result<std::string> resolve_worktree(const framework::AppHandle& app, std::string_view chat_id) {
    auto wt = of_chat(app, chat_id);
    if (!wt) {
        // Matched by text, so of_chat must return kNoWorktree unaltered; root and verify errors
        // keep their own wording.
        if (wt.error() == kNoWorktree) return std::unexpected(std::string(kUnknownProjectFolder));
        return std::unexpected(wt.error());
    }
    return wt->folder;
}

}  // namespace worktree_cmds

}  // namespace quorvy::agent_code
