#pragma once
// The local preview server: files of a code root served over HTTP on
// 127.0.0.1 at a port the system picks, under a random token per root id, so
// a browser can load a page an agent wrote together with its styles,
// scripts and images. Every request is confined to its root again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::agent_code::preview {

namespace fs = std::filesystem;
using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kPreviewLock = "preview_lock";
inline constexpr std::string_view kServerFailed = "preview_server: ";
inline constexpr std::string_view kNoPort = "preview_server: no port";
// Requests answered at once; further ones wait for a free slot.
inline constexpr std::ptrdiff_t kMaxRequestsAtOnce = 16;

// The folder a token serves: its path and the device and inode it had when
// its URL was given. Every request opens the folder again and compares, and
// opens the file beneath that descriptor.
struct ServedRoot {
    ServedRoot(fs::path path, std::optional<fs_guard::FileId> id = std::nullopt)
        : path(std::move(path)), id(id) {}
    fs::path path;
    std::optional<fs_guard::FileId> id;  // none: whatever folder is at the path when served
};

// Which folder each token serves, and which token each root id has.
struct Tables {
    common::Guarded<std::map<std::string, std::string>> tokens;  // root id -> token
    common::Guarded<std::map<std::string, ServedRoot>> roots;    // token -> root folder
};

// One answer of the server, before HTTP framing.
struct Answer {
    unsigned status = 404;
    std::string content_type = "text/plain; charset=UTF-8";
    std::string body = "not found";
    bool file = false;  // a file's bytes, sent with the no-store and nosniff headers
};

// The answer to one request. A Host other than 127.0.0.1:<port> or
// localhost:<port> is answered 404, so a page of another site cannot reach
// the files through a name that points at this machine.
Answer handle(Tables& tables, std::uint16_t port, std::string_view method, std::string_view target,
              std::string_view host);

// The Content-Type for the file name's extension.
std::string_view content_type_of(const fs::path& file);
// The URL path for an agent's path: trimmed, leading slashes dropped,
// backslashes made slashes, each piece percent-encoded.
std::string url_path(std::string_view path);

class Server;

// The managed state that owns the server: made on first use, then serving on
// its thread until the state is destroyed with the application.
class Preview {
public:
    Preview();
    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // The preview URL of path (relative to root) for root id, a root opened
    // for this use (agent_code::open_root); blocking.
    Result<std::string> url_for(std::string_view root_id, const fs_guard::ReadFile& root, std::string_view path);
    // The same for a folder given by path, opened first.
    Result<std::string> url_for(std::string_view root_id, const fs::path& root, std::string_view path);
    // Withdraws the root id's token; its URLs answer 404 from now on.
    void forget(std::string_view root_id);
    // The server's port once it listens.
    std::optional<std::uint16_t> port();

private:
    Result<Server*> started();

    std::mutex start_mutex_;
    std::optional<std::string> failed_;  // kept for the rest of the process
    std::unique_ptr<Server> server_;
};

// forget on the application's preview state, when it has one.
void forget(const framework::AppHandle& app, std::string_view root_id);

}  // namespace quorvy::agent_code::preview
