#include "agent_code/files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/preview_server.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::agent_code::preview {

namespace {

Result<std::string> new_token() {
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(std::string(kServerFailed) + id.error());
    std::string token;
    for (char c : *id)
        if (c != '-') token += c;
    return token;
}

}  // namespace

Preview::Preview() = default;
Preview::~Preview() = default;

Result<Server*> Preview::started() {
    std::lock_guard lock(start_mutex_);
    if (failed_) return std::unexpected(*failed_);
    if (!server_) {
        auto made = Server::listen();
        if (!made) {
            failed_ = made.error();
            return std::unexpected(*failed_);
        }
        server_ = std::move(*made);
    }
    if (auto serving = server_->serve(); !serving) return std::unexpected(serving.error());
    // A listener that ended serves no address it would give out.
    if (auto ended = server_->failure()) return std::unexpected(std::string(kServerFailed) + *ended);
    return server_.get();
}

std::optional<std::uint16_t> Preview::port() {
    std::lock_guard lock(start_mutex_);
    if (!server_) return std::nullopt;
    return server_->port();
}

Result<std::string> Preview::url_for(std::string_view root_id, const fs::path& root, std::string_view path) {
    auto opened = open_folder(root);
    if (!opened) return std::unexpected(opened.error());
    return url_for(root_id, *opened, path);
}

Result<std::string> Preview::url_for(std::string_view root_id, const fs_guard::ReadFile& root, std::string_view path) {
    // The URL makes backslashes slashes, so the check looks at the file the URL will name.
    std::string as_url(path);
    std::replace(as_url.begin(), as_url.end(), '\\', '/');
    auto target = confine::resolve(root, as_url);
    if (!target) return std::unexpected(target.error());
    auto entry = confine::open_beneath(root, *target, O_PATH | O_CLOEXEC);
    if (!entry) return std::unexpected(entry.error());
    struct stat st {};
    const bool folder = ::fstat(*entry, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(*entry);
    if (folder) return std::unexpected(std::string(kNotAFile));
    auto server = started();
    if (!server) return std::unexpected(server.error());
    Tables& tables = (*server)->tables();
    std::string token;
    {
        auto tokens = tables.tokens.lock();
        if (!tokens) return std::unexpected(std::string(kPreviewLock));
        auto& entry = (**tokens)[std::string(root_id)];
        if (entry.empty()) {
            auto made = new_token();
            if (!made) {
                (*tokens)->erase(std::string(root_id));
                return std::unexpected(made.error());
            }
            entry = *made;
        }
        token = entry;
    }
    {
        auto roots = tables.roots.lock();
        if (!roots) return std::unexpected(std::string(kPreviewLock));
        (*roots)->insert_or_assign(token, ServedRoot(root.path(), fs_guard::FileId{root.stat().st_dev, root.stat().st_ino}));
    }
    return "http://127.0.0.1:" + std::to_string((*server)->port()) + "/" + token + "/" + url_path(path);
}

void Preview::forget(std::string_view root_id) {
    Server* server = nullptr;
    {
        std::lock_guard lock(start_mutex_);
        server = server_.get();
    }
    if (!server) return;
    std::optional<std::string> token;
    {
        auto tokens = server->tables().tokens.lock();
        if (!tokens) return;
        if (auto it = (*tokens)->find(std::string(root_id)); it != (*tokens)->end()) {
            token = std::move(it->second);
            (*tokens)->erase(it);
        }
    }
    if (!token) return;
    auto roots = server->tables().roots.lock();
    if (roots) (*roots)->erase(*token);
}

void forget(const framework::AppHandle& app, std::string_view root_id) {
    if (auto* state = app.try_state<Preview>()) state->forget(root_id);
}

}  // namespace quorvy::agent_code::preview
