// Handing a joined screenshot to an agent chat: staged in a private per-call
// folder, passed to the agent attachments, and the folder removed again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "framework/app_handle.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"
#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace quorvy::mcp::browser_shot {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "page-screenshot.jpg";
constexpr std::string_view kAttachedNote =
    "The user sees this picture in the chat as a card they can open, also on the web and on their phone.";

std::mutex attach_mutex;
AttachAndAnnounce& installed() {
    static AttachAndAnnounce attach;
    return attach;
}

NativeError os_error(int error) { return NativeError::failed("attach_failed", std::system_category().message(error)); }

// The user's private runtime folder when the session has one, else the
// application's cache folder; never a shared folder such as /tmp.
std::expected<fs::path, NativeError> staging_base(framework::AppHandle& app) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime);
    fs::path cache = app.paths().app_cache;
    if (cache.empty()) return std::unexpected(os_error(ENOENT));
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return cache;
}

// Writes the bytes to a new file in the folder: never over an existing file,
// never through a link, readable by the user only.
std::expected<void, NativeError> write_new(const fs::path& folder, const Bytes& bytes) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return std::unexpected(os_error(errno));
    const int fd = ::openat(dir, kFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int open_error = errno;
    ::close(dir);
    if (fd < 0) return std::unexpected(os_error(open_error));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int write_error = errno;
            ::close(fd);
            return std::unexpected(os_error(write_error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

void install_attach(AttachAndAnnounce attach) {
    std::lock_guard lock(attach_mutex);
    installed() = std::move(attach);
}

std::expected<Json, NativeError> attach_jpeg(framework::AppHandle& app, const std::string& chat_id,
                                             const Bytes& jpeg, const std::string& caption) {
    AttachAndAnnounce attach;
    {
        std::lock_guard lock(attach_mutex);
        attach = installed();
    }
    if (!attach) return std::unexpected(NativeError::not_ready());

    auto base = staging_base(app);
    if (!base) return std::unexpected(base.error());
    std::string pattern = (*base / "quorvy-shot-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(os_error(errno));
    const fs::path folder = pattern;
    auto remove_folder = [&folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    };

    if (auto written = write_new(folder, jpeg); !written) {
        remove_folder();
        return std::unexpected(written.error());
    }
    auto stored = attach(app, chat_id, browser_upload::display_path(folder / kFileName), caption);
    remove_folder();
    if (!stored) return std::unexpected(stored.error());

    Json summary = Json::object();
    summary["name"] = stored->name;
    summary["kind"] = stored->kind;
    summary["note"] = kAttachedNote;
    return summary;
}

}  // namespace quorvy::mcp::browser_shot
