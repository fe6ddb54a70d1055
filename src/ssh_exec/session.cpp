#include <libssh2.h>
#include <unistd.h>

#include <mutex>

#include "common/text.hpp"
#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::ssh_exec {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

std::expected<std::unique_ptr<Session>, std::string> Session::create(int socket_fd) {
    init_library();
    LIBSSH2_SESSION* s = libssh2_session_init();
    if (!s) {
        ::close(socket_fd);
        return std::unexpected(std::string("ssh session init failed: [Session(-6)] Unable to allocate session"));
    }
    return std::unique_ptr<Session>(new Session(socket_fd, s));
}

Session::~Session() {
    if (session_) {
        libssh2_session_set_blocking(session_, 1);
        libssh2_session_set_timeout(session_, 1000);
        libssh2_session_disconnect(session_, "closed");
        libssh2_session_free(session_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::string Session::error() const { return ssh_error(session_); }
int Session::last_errno() const { return libssh2_session_last_errno(session_); }
void Session::set_timeout_ms(long ms) { libssh2_session_set_timeout(session_, ms); }

std::string ssh_error(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    int len = 0;
    const int code = session ? libssh2_session_last_error(session, &message, &len, 0) : 0;
    std::string text = message && len > 0 ? std::string(message, static_cast<std::size_t>(len)) : std::string();
    return "[Session(" + std::to_string(code) + ")] " + text;
}

bool is_idle_tick(int code, std::string_view text) {
    if (code == LIBSSH2_ERROR_EAGAIN || code == LIBSSH2_ERROR_TIMEOUT) return true;
    return common::ascii_lower(text).find("timeout") != std::string::npos;
}

common::json::Json to_json(const SshExecOut& r) {
    common::json::Json j = common::json::Json::object();
    j["stdout"] = r.out;
    j["stderr"] = r.err;
    j["exitCode"] = r.exit_code;
    return j;
}

bool keeps_session(const ExecOutcome& outcome) {
    if (std::holds_alternative<Finished>(outcome)) return true;
    if (const auto* i = std::get_if<Interrupted>(&outcome)) return !i->read_failed;
    return false;
}

}  // namespace quorvy::ssh_exec
