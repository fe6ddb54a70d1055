// What an agent was allowed to do on a saved connection: a background
// command, a command in the connection's visible AI tab, one file upload.
#include <libssh2.h>

#include <openssl/evp.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "framework/framework.hpp"
#include "ssh_term/exec_cache.hpp"
#include "ssh_term/ssh_term.hpp"
#include "ssh_term/terms.hpp"

namespace quorvy::ssh_term {
namespace {

// The exec line replaces the login shell with an interactive sh, and the second line is then read
// by that new shell. The doubled backslashes leave the escapes for the remote printf to expand, so
// the prompt starts with the terminal's prompt-start mark.
constexpr std::string_view kStartScript = "exec /bin/sh -i\nPS1=\"$(printf '\\033]133;A\\007')quorvy$ \"; export PS1\n";
// Added to the command's own limit, so a result the tab reports right at that limit can still
// arrive.
constexpr auto kAiWaitMargin = std::chrono::seconds(12);

// Empty until install_remote_replace fills it. Access is not synchronised, so the installation has
// to be finished before other threads upload.
RemoteReplace& remote_replace() {
    static RemoteReplace replace;
    return replace;
}

// Cuts to whole seconds, then keeps the result within 1 to 300: 400 ms becomes 0 and then 1, 1500
// ms becomes 1, and ten minutes become 300.
std::chrono::seconds mcp_timeout(std::chrono::milliseconds timeout) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::chrono::seconds(std::clamp<long long>(secs, 1, 300));
}

// Writes all of text on a blocking channel, riding out idle ticks.
std::expected<void, std::string> write_all(ssh_exec::Session& session, LIBSSH2_CHANNEL* channel,
                                           std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!text.empty()) {
        const ssize_t n = libssh2_channel_write(channel, text.data(), text.size());
        if (n < 0) {
            const std::string err = session.error();
            // An idle tick is retried until the 15 seconds are over; another error ends the write
            // at once. The clock is read only after a failed write.
            if (!is_idle_tick(static_cast<int>(n), err) || std::chrono::steady_clock::now() > until) return std::unexpected(err);
            continue;
        }
        // One write may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Connects, starts the shell and hands session and channel to spawn_pty, whose result becomes the
// return value. Until that hand-over this function owns both, and each failure after the channel
// is opened goes through fail.
std::expected<std::string, std::string> open_ai_pty(framework::AppHandle& app, const std::string& conn_id) {
    auto connected = connect_ssh(app, conn_id, std::nullopt, true);
    if (!connected) return std::unexpected(connected.error());
    ssh_exec::Session& session = *connected->session;
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session.raw());
    if (!channel) return std::unexpected("ssh channel open failed: " + session.error());
    // Frees the channel while its session still exists. The message is built before the call, so
    // session.error() is read before the free can change it.
    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
        libssh2_channel_free(channel);
        return std::unexpected(std::move(text));
    };
    // 14 is the length of the terminal name; the size is 120 columns by 30 rows.
    if (libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, 120, 30, 0, 0) != 0)
        return fail("pty request failed: " + session.error());
    if (libssh2_channel_shell(channel) != 0) return fail("shell start failed: " + session.error());
    if (auto w = write_all(session, channel, kStartScript); !w) return fail("shell init failed: " + w.error());
    std::expected<std::string, std::string> id = std::unexpected(std::string());
    // The host's key may have been removed while the shell was being set up. The step runs only if
    // the stamp is still current; otherwise the session has not been moved and fail can still free
    // the channel.
    auto current = ssh_known_hosts::cache_if_current(connected->stamp, [&] {
        // After this move the session belongs to spawn_pty, so the reference above must not be
        // used again.
        id = spawn_pty(app, std::move(connected->session), channel, conn_id, connected->stamp.host_id);
    });
    if (!current) return fail(current.error());
    return id;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    // For SHA-256 len comes back as 32, so only that part of the larger buffer is encoded.
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::expected<SshExecOut, std::string> exec_for_mcp(framework::AppHandle& app, std::string_view conn_id_view,
                                                    std::string_view command, std::chrono::milliseconds timeout) {
    const std::string conn_id(conn_id_view);
    if (conn_id.starts_with("team:")) return std::unexpected(std::string(kTeamOverMcp));
    const auto limit = mcp_timeout(timeout);
    // A cached session answers without a new connection; the steps below run only when there is
    // none to use.
    if (auto cached = exec_on_cached_session(app, conn_id, command, limit)) return std::move(*cached);
    auto connected = connect_ssh(app, conn_id, std::nullopt, true);
    if (!connected) return std::unexpected(connected.error());
    // Connecting takes time in which the host can be removed. No step is passed, so this only
    // checks the stamp, and it does so before the command is sent.
    if (auto current = ssh_known_hosts::cache_if_current(connected->stamp); !current)
        return std::unexpected(current.error());
    auto result = exec_on_fresh_session(conn_id, std::move(*connected), command, limit);
    if (result) emit_ai_exec(app, conn_id, command, *result);
    return result;
}

// Runs the command in the connection's visible tab by queueing it for the terminal and waiting for
// the reply. The tab is reused while it is open, and otherwise a new one is started first.
std::expected<SshExecOut, std::string> run_in_ai_tab(framework::AppHandle& app, std::string_view conn_id_view,
                                                     std::string_view command, std::chrono::milliseconds timeout) {
    const std::string conn_id(conn_id_view);
    if (conn_id.starts_with("team:")) return std::unexpected(std::string(kTeamOverMcp));
    std::string term_id;
    // The saved id alone is not enough: the tab it names must still be among the open terminals.
    if (auto existing = ssh_ai_terms().get(conn_id); existing && ssh_terms().get(*existing)) {
        term_id = *existing;
    } else {
        auto opened = open_ai_pty(app, conn_id);
        if (!opened) return std::unexpected(opened.error());
        term_id = *opened;
    }
    Json payload = Json::object();
    payload["connId"] = conn_id;
    payload["termId"] = term_id;
    // Sent on every run, also for a reused tab, and before the command is queued.
    app.emit("mcp:terminal_ai_session", payload);

    // Shared, because this thread may stop waiting while the queued message still refers to the
    // reply.
    auto reply = std::make_shared<RunReply>();
    auto marker = common::uuid_v4();
    if (!marker) return std::unexpected(marker.error());
    std::string compact;
    // Dropping the 4 dashes turns the 36-character UUID into 32 letters and digits.
    for (char c : *marker)
        if (c != '-') compact.push_back(c);
    // Looked up again because the tab may have closed since its id was found; the queue can also
    // refuse the message.
    auto entry = ssh_terms().get(term_id);
    if (!entry || !entry->queue->push(RunMsg{reply, std::string(command), compact, timeout}))
        return std::unexpected(std::string("the terminal tab closed"));
    // With a 30-second timeout this gives up after 42 seconds. No reply by then is an error of its
    // own and says nothing about whether the command ran.
    auto answer = reply->wait_for(timeout + kAiWaitMargin);
    if (!answer) return std::unexpected(std::string("the terminal tab did not report a result"));
    return std::move(*answer);
}

void install_remote_replace(RemoteReplace replace) { remote_replace() = std::move(replace); }

// Passes the upload to the installed function, along with the owning pointer itself, so that
// function can replace or reset the session. With none installed it reports an error and writes
// nothing.
std::expected<void, std::string> put_file_on_session(framework::AppHandle& app,
                                                     std::unique_ptr<ssh_exec::Session>& held,
                                                     const SshTarget& target, const std::string& path,
                                                     std::string_view content, std::optional<std::uint32_t> mode) {
    if (const RemoteReplace& replace = remote_replace()) return replace(app, held, target, path, content, mode);
    return std::unexpected("write " + path + " failed: no whole replace of remote files is available");
}

std::expected<PutFileOut, std::string> put_file_for_mcp(framework::AppHandle& app, std::string_view conn_id_view,
                                                        std::string_view path_view, std::string_view content,
                                                        std::optional<std::uint32_t> mode) {
    const std::string conn_id(conn_id_view);
    const std::string path(path_view);
    if (conn_id.starts_with("team:")) return std::unexpected(std::string(kTeamOverMcp));
    // Checked before hashing and connecting, so an oversized upload costs no remote work.
    if (content.size() > kMaxMcpUpload)
        return std::unexpected("file is " + std::to_string(content.size()) +
                               " bytes; the limit for one MCP write is 262144");
    // Computed from the content passed in, not read back from the remote file.
    const std::string digest = sha256_hex(content);
    auto entry = cached_entry(conn_id);
    if (!entry) {
        auto connected = connect_ssh(app, conn_id, std::nullopt, true);
        if (!connected) return std::unexpected(connected.error());
        auto cached = cache_exec_session(conn_id, std::move(*connected));
        if (!cached) return std::unexpected(cached.error());
        entry = *cached;
    }
    std::expected<void, std::string> outcome;
    {
        // The inner block keeps the session locked for the upload only; the lock is gone before
        // the cache is touched or the entry forgotten.
        auto held = (*entry)->session.lock();
        if (!held) return std::unexpected(std::string(kExecPoisoned));
        outcome = put_file_on_session(app, **held, (*entry)->target, path, content, mode);
    }
    if (!outcome) {
        // After a failed upload the session is not reused, and the next call connects afresh.
        forget_exec_session(conn_id);
        return std::unexpected(outcome.error());
    }
    touch_exec_session(conn_id);
    // The event carries size and digest in place of the content.
    SshExecOut event{std::to_string(content.size()) + " bytes written, sha256 " + digest, "", 0};
    emit_ai_exec(app, conn_id, "sftp put " + path, event);
    return PutFileOut{path, digest, content.size()};
}

// Closes the agent tabs of one host and leaves its other tabs open. The host is matched by the id
// recorded for each terminal.
void close_ai_terms_for_host(const std::string& host_id) {
    for (const std::string& term : ssh_term_hosts().keys_where([&](const std::string& h) { return h == host_id; })) {
        auto entry = ssh_terms().get(term);
        if (!entry || !entry->ai) continue;
        // Removed before the tab is told to close, so run_in_ai_tab no longer finds it under the
        // connection.
        ssh_ai_terms().erase_where([&](const std::string&, const std::string& v) { return v == term; });
        // Taking the entry out of the table first means the close message is sent only by the
        // caller that got it.
        if (auto taken = ssh_terms().take(term)) taken->queue->push(CloseMsg{});
    }
}

}  // namespace quorvy::ssh_term
