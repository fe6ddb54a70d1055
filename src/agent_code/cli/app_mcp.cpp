/*
 * Gives an agent run access to the application's own MCP server and cleans up after it. Attaching
 * mints a token for the session and returns the arguments, environment and preamble for the
 * launch; if a step fails, the caller's words come back unchanged with a notice. Prompts can be
 * handed over in files of their own. Watcher threads poll a run's handle and, when it ends, delete
 * its prompt file or revoke its token. They share one thread set, which finish_watchers must join
 * while the application still exists.
 */
#include "agent_code/cli/app_mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "agent_code/cli/private_folder.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_set.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"
#include "mcp/host/token_mint.hpp"
#include "mcp/mcp.hpp"
#include "sync/db/db.hpp"
#include "terminal/mcp_attach.hpp"

namespace quorvy::agent_code::app_mcp {

namespace fs = std::filesystem;

namespace {

auto log() { return common::logger("quorvy::agent_code::app_mcp"); }

// The pieces join into one paragraph, so the space at the end of a piece matters. The two newlines
// at the end set it apart from what follows, such as the integrations note added by preamble().
constexpr std::string_view kBasePreamble =
    "[Quorvy note: you run inside Quorvy, the user's workspace. For documents, notes, specs, reports and reviews use "
    "Quorvy Documents (document_create / document_write on your Quorvy MCP server: mcp__quorvy_app__*, or "
    "mcp__quorvy__* if that is the one you have); for tasks Quorvy Boards; for pages Quorvy artifacts "
    "(artifact_create); for memory and project knowledge Quorvy's project tools. "
    "\"Docs\", \"the docs\", \"documents\", \"tasks\" and \"board\" mean Quorvy's. Use an outside tool for these "
    "(Claude Docs, Notion, Google Docs, claude.com artifacts) only when the user names it. When the user names "
    "earlier work - a feature, project, customer or topic ("
    "\"continue the Drive sharing work\", \"how far is the tavrin stuff\") - start with graph_search to find its "
    "boards, tasks and documents before reading boards one by one. To show the user a file you made (screenshot, "
    "video, build, report), call chat_attach_file: the user may be on the web or their phone, so never just print a "
    "local path. To see a web page call browser_screenshot (full_page for a long page, labels to see what to "
    "click). For screenshots of the desktop, a monitor or a window always use screen_capture; never take "
    "screenshots with shell commands (PowerShell, nircmd, etc.); if screen_capture is refused, say so instead of "
    "working around it. Anything that should happen later or repeatedly ("
    "\"every day\", \"each morning\", \"weekly\", \"scheduled task\", \"cron\") is a Quorvy schedule "
    "(schedule_create), never a Claude cloud scheduled task, a Claude cron or remote trigger, OS cron or Task "
    "Scheduler, unless the user names that.]\n\n";

// Blocked in each run attached_words prepares. As mcp__quorvy is on the list, tool names under it
// have to be rewritten to kAttachedPrefix, which attached_words does first.
constexpr std::string_view kAlwaysDisallowed[] = {"mcp__claude_ai_Claude_Docs", "mcp__quorvy", "CronCreate",
                                                  "CronDelete", "CronList", "RemoteTrigger", "ScheduleWakeup",
                                                  "Skill(schedule)", "Skill(loop)"};

// Guards g_done_poll, which is read and set through done_poll and set_done_poll.
std::mutex g_poll_mutex;
std::chrono::milliseconds g_done_poll{2000};

// The search resumes after the inserted text, so a replacement that contains the searched text
// isn't replaced again. from must not be empty: an empty text is found everywhere and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The fallback result: the words pass through untouched and the notice says why the tools are
// absent.
Attached without_tools(std::vector<std::string> words, std::string notice) {
    Attached a;
    a.args = std::move(words);
    a.unavailable = std::move(notice);
    return a;
}

// Prefers the account's config folder and falls back to "mcp" in the local data folder. The writer
// gets only names and addresses; the servers' tokens travel in the environment instead (see
// attach_with).
std::optional<fs::path> claude_config(framework::AppHandle& app, std::uint16_t port,
                                      const std::vector<Passthrough>& servers) {
    std::optional<fs::path> dir;
    if (auto account = terminal::mcp_attach::config_dir(app))
        dir = *account;
    else if (auto local = sync::app_local_data_dir(app))
        dir = *local / "mcp";
    if (!dir) return std::nullopt;
    std::vector<terminal::mcp_attach::FurtherServer> listed;
    for (const auto& s : servers) listed.push_back({s.name, s.url});
    auto file = terminal::mcp_attach::write_claude_config_with(*dir, port, listed);
    if (!file) {
        log()->warn("agent mcp: {}", file.error());
        return std::nullopt;
    }
    return *file;
}

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

std::string claude_notice(std::string_view reason) { return std::string(kClaudeNoticeStart) + std::string(reason); }

// Derived from the Claude text, so a change to that wording carries over as long as it still says
// "Claude Code".
std::string codex_notice(std::string_view reason) {
    return replace_all(claude_notice(reason), "Claude Code", "Codex");
}

std::string preamble(const std::vector<Passthrough>& servers) {
    std::string text(kBasePreamble);
    if (servers.empty()) return text;
    text += "[Quorvy note: the user connected these integrations: ";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i) text += ", ";
        std::string label = servers[i].name;
        // Only the label loses its underscores; the tool prefix must keep them. google_drive is
        // shown as "google drive (mcp__google_drive__*)".
        std::replace(label.begin(), label.end(), '_', ' ');
        text += label + " (mcp__" + servers[i].name + "__*)";
    }
    text += ". For those services use these tools first; use Quorvy's Browser only for what they cannot do or when "
            "they fail.]\n\n";
    return text;
}

// A claude.ai connector is blocked only when the user has connected the same service here, so the
// agent doesn't see two sets of tools for it. Without that connection it stays available.
std::vector<std::string> disallowed_tools(const std::vector<Passthrough>& servers) {
    std::vector<std::string> out(std::begin(kAlwaysDisallowed), std::end(kAlwaysDisallowed));
    const auto named = [&](std::string_view name) {
        for (const auto& s : servers)
            if (s.name == name) return true;
        return false;
    };
    if (named("gmail")) out.emplace_back("mcp__claude_ai_Gmail");
    if (named("google_drive")) out.emplace_back("mcp__claude_ai_Google_Drive");
    if (named("google_calendar")) out.emplace_back("mcp__claude_ai_Google_Calendar");
    return out;
}

std::vector<std::string> attached_words(const std::vector<std::string>& words, const std::string& config_path,
                                        const std::vector<Passthrough>& servers) {
    std::vector<std::string> out;
    // Replaces inside each word, not just whole words, so a comma-separated list of tools in one
    // argument is rewritten too.
    for (const auto& w : words) out.push_back(replace_all(w, "mcp__quorvy__", kAttachedPrefix));
    out.emplace_back("--mcp-config");
    out.push_back(config_path);
    out.emplace_back("--disallowedTools");
    std::string joined;
    // One argument joined by commas: with gmail connected it ends in
    // "Skill(loop),mcp__claude_ai_Gmail".
    for (const auto& t : disallowed_tools(servers)) joined += (joined.empty() ? "" : ",") + t;
    out.push_back(std::move(joined));
    return out;
}

// Refuses a path with a space, a quote or a character cmd.exe treats specially, instead of trying
// to quote it. "/data/a b.json" gives none, "/data/ab.json" comes back as text.
std::optional<std::string> plain_path(const fs::path& path) {
    std::string text = common::utf8_lossy(path.native());
    if (text.empty() || text.find_first_of("()!%^><|& \"") != std::string::npos) return std::nullopt;
    return text;
}

Attached attach(framework::AppHandle& app, std::string_view session_key, const std::vector<std::string>& words) {
    return attach_with(app, session_key, words, mcp_client::passthrough());
}

Attached attach_with(framework::AppHandle& app, std::string_view session_key, const std::vector<std::string>& words,
                     std::vector<Passthrough> servers) {
    // Minted first because the config file needs its port. From here on, a failure has to revoke
    // the token again.
    auto minted = mcp::launch_tokens::mint_for_session(app, session_key);
    if (!minted) return without_tools(words, claude_notice(mcp::why_unavailable(app)));
    std::optional<std::string> path;
    if (auto file = claude_config(app, minted->port, servers)) path = plain_path(*file);
    // Reached when the config could not be written and also when its path is not plain. No run
    // will carry the token, so it is revoked.
    if (!path) {
        mcp::launch_tokens::revoke_for_session(app, session_key);
        return without_tools(words, claude_notice(kFolderReason));
    }
    Attached a;
    a.args = attached_words(words, *path, servers);
    // Each server's token goes under the variable name derived from its name, which keeps it out
    // of the arguments.
    for (const auto& s : servers) a.env.push_back({terminal::mcp_attach::conn_token_env(s.name), s.token});
    a.token = std::move(minted->token);
    a.preamble = preamble(servers);
    return a;
}

// Writes no config file, so nothing can fail after the mint and there is no revoke here. The
// result holds just the server arguments and the token; preamble and environment stay as they are
// by default.
Attached attach_codex(framework::AppHandle& app, std::string_view session_key) {
    auto minted = mcp::launch_tokens::mint_for_session(app, session_key);
    if (!minted) return without_tools({}, codex_notice(mcp::why_unavailable(app)));
    Attached a;
    a.args = terminal::mcp_attach::extra_args("codex", minted->port, std::nullopt);
    a.token = std::move(minted->token);
    return a;
}

Result<fs::path> prompt_folder(const framework::AppHandle& app) { return private_folder(app, kPromptFolder); }

// Writes the prompt to a new file and returns its path. The caller has to arrange the removal, for
// example with remove_when_done; on failure no file is left to clean up, as far as the removal
// succeeds.
Result<fs::path> prompt_file(const framework::AppHandle& app, const fs::path& program, std::string_view prompt) {
    auto dir = prompt_folder(app);
    if (!dir) return std::unexpected(dir.error());
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(id.error());
    const fs::path file = *dir / (*id + ".txt");
    // Mode 0600 lets only the owner read the prompt, and O_EXCL refuses a name that already
    // exists.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < prompt.size()) {
        const ssize_t n = ::write(fd, prompt.data() + done, prompt.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so it counts as a failure too; an earlier
    // write error is kept as the one reported.
    if (::close(fd) != 0 && !error) error = errno;
    std::error_code ec;
    if (error) {
        fs::remove(file, ec);
        return std::unexpected(os_error(error));
    }
    const std::string ext = common::ascii_lower(program.extension().string());
    // Batch programs get the file only if its path is plain. The extension is compared in lower
    // case, so RUN.CMD is caught as well.
    if ((ext == ".bat" || ext == ".cmd") && !plain_path(file)) {
        fs::remove(file, ec);
        return std::unexpected(std::string(kBatchPromptReason));
    }
    return file;
}

// Removes the .txt files whatever their age, so call it when no run still needs its prompt. Errors
// are swallowed: a file that can't be removed stays, and a missing folder ends the loop before it
// starts.
void clean_prompt_files(const framework::AppHandle& app) {
    auto local = sync::app_local_data_dir(app);
    if (!local) return;
    std::error_code ec;
    fs::directory_iterator it(*local / kPromptFolder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->path().extension() == ".txt" && !it->is_directory(entry_ec)) fs::remove(it->path(), entry_ec);
    }
}

std::chrono::milliseconds done_poll() {
    std::lock_guard lock(g_poll_mutex);
    return g_done_poll;
}

void set_done_poll(std::chrono::milliseconds period) {
    std::lock_guard lock(g_poll_mutex);
    g_done_poll = period;
}

namespace {

// True while the run runs; none when its lock is poisoned.
std::optional<bool> still_running(const exec::Handle& proc) {
    auto p = proc->lock();
    if (!p) return std::nullopt;
    return (*p)->status == exec::Status::Running;
}

}  // namespace

// The run-end threads, joined at exit: a thread must not outlive the
// application whose tokens it revokes.
common::ThreadSet& watchers() {
    static common::ThreadSet w;
    return w;
}

void when_done(exec::Handle proc, std::function<void()> done) {
    // The period is read once, here; a later set_done_poll affects only watchers started after it.
    auto refused = watchers().start([proc = std::move(proc), done = std::move(done), period = done_poll()] {
        // Waits before the first look, so even a run that has already ended is noticed after one
        // period. When pause answers false the loop ends and done() still runs, so the cleanup
        // happens even if the run has not finished.
        while (watchers().pause(period)) {
            auto running = still_running(proc);
            // A poisoned lock counts as an ended run; otherwise the watcher would go on polling a
            // state it can't read.
            if (!running || !*running) break;
        }
        done();
    });
    if (refused) log()->error("agent run-end watcher did not start: {}", *refused);
}

void finish_watchers() { watchers().finish(); }

void remove_when_done(fs::path file, exec::Handle proc) {
    // The callback owns its copy of the path, as it runs on the watcher thread after this function
    // has returned.
    when_done(std::move(proc), [file = std::move(file)] {
        std::error_code ec;
        fs::remove(file, ec);
    });
}

void revoke_when_done(framework::AppHandle& app, std::string session_key, exec::Handle proc) {
    // Only a pointer is kept, so the application must stay alive until finish_watchers has
    // returned; the key is moved in and needs no such care.
    framework::AppHandle* handle = &app;
    when_done(std::move(proc), [handle, key = std::move(session_key)] {
        mcp::launch_tokens::revoke_for_session(*handle, key);
    });
}

}  // namespace quorvy::agent_code::app_mcp
