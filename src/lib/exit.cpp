// The exit sequence, and the signals that end the program through it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "agent_code/cli/app_mcp.hpp"
#include "app_files/downloads.hpp"
#include "agent_code/processes/cli_input.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "browser/browser.hpp"
#include "common/log.hpp"
#include "file_watcher/file_watcher.hpp"
#include "ftp/ftp.hpp"
#include "grpc/grpc.hpp"
#include "lib/run.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mcp/mcp.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_terminal/terminal_approval.hpp"
#include "palette_index/palette_index.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "team_drive/host/host.hpp"
#include "terminal/terminal.hpp"
#include "tunnel_client/tunnel_client.hpp"

namespace quorvy::lib {

namespace {
auto log() { return common::logger("quorvy::lib::exit"); }

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (g_signal_pipe[1] >= 0) [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

// Stops what must not outlive the program, each step finishing before the
// next: terminal process trees, public tunnels, agent processes, agent
// command-line inputs. Each subsystem adds its step here in that order.
void run_exit_sequence(framework::AppHandle& app) {
    log()->info("exit: stopping what must not outlive the program");
    // Terminal process trees end first (waiting up to their grace period),
    // then the terminals' own threads are joined.
    terminal::stop_all_trees(app);
    log()->info("exit: stopped {}", kExitSteps[0]);
    terminal::join_threads(app);
    log()->info("exit: stopped {}", kExitSteps[1]);
    // Public tunnels are told to close; they are not waited for.
    tunnel_client::close_all();
    log()->info("exit: stopped public tunnels");
    // Agent process groups are killed at once, then every chat input closes.
    agent_code::exec::stop_all();
    log()->info("exit: stopped agent processes");
    agent_code::cli_input::close_all();
    log()->info("exit: stopped agent command-line inputs");
    // Their run-end threads revoke tokens and remove prompt files now.
    agent_code::app_mcp::finish_watchers();
    // The delegated children's watchers end without settling them.
    agent_code::orchestrate_run::finish_watchers();
    file_watcher::shutdown(app);
    log()->info("exit: stopped {}", kExitSteps[2]);
    // Team drive workers and watchers, and the host's own apply threads.
    if (auto* drive = team_drive::host::find(app)) drive->shutdown(app);
    log()->info("exit: stopped team drive workers");
    mail_catcher::shutdown(app);
    log()->info("exit: stopped {}", kExitSteps[3]);
    // Scope tasks loop on the blocking pool until cancelled.
    if (auto* engine = app.try_state<sync::engine::EngineState>()) sync::engine::evict_and_join_all_tasks(*engine);
    log()->info("exit: stopped {}", kExitSteps[4]);
    palette_index::stop_worker(app);
    log()->info("exit: stopped {}", kExitSteps[5]);
    // Outside MCP server programs started over stdio end with their sessions;
    // the MCP server's autostart threads are waited for.
    mcp::join_autostarts();
    mcp_client::shutdown();
    log()->info("exit: stopped {}", kExitSteps[6]);
    // Each SSH tab's reader closes its channel and session before it ends.
    ssh_term::stop_all_terms();
    // Approved terminal runs end with their tabs or their time-out; the sweepers stop.
    mcp::terminal_approval::join_threads();
    log()->info("exit: stopped {}", kExitSteps[7]);
    // FTP and SFTP sessions say goodbye; the health watch stops emitting.
    ftp::shutdown();
    // Server-streaming gRPC calls run on the blocking pool until cancelled.
    grpc::cancel_all_streams();
    // Update and bundle downloads end and leave nothing behind.
    app_files::stop_downloads();
    // Site icon lookups are cut short and joined.
    browser::shutdown();
    log()->info("exit: done");
}

void handle_run_event(framework::AppHandle& app, const framework::RunEvent& event) {
    if (event.kind == framework::RunEvent::Kind::Exit) run_exit_sequence(app);
}

struct ExitSignals::Watch {
    std::jthread thread;
    int stop_pipe[2] = {-1, -1};
};

ExitSignals::ExitSignals() = default;

ExitSignals::~ExitSignals() { stop(); }

void ExitSignals::install(framework::AppHandle& app) {
    if (watch_ || ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    watch_ = std::make_unique<Watch>();
    if (::pipe2(watch_->stop_pipe, O_CLOEXEC) != 0) {
        watch_.reset();
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    watch_->thread = std::jthread([&app, stop_fd = watch_->stop_pipe[0]] {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            unsigned char signo = 0;
            if (::read(g_signal_pipe[0], &signo, 1) == 1) {
                log()->info("exit: signal {} received", static_cast<int>(signo));
                app.exit(128 + signo);
            }
        }
    });
}

void ExitSignals::stop() {
    if (!watch_) return;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
    [[maybe_unused]] auto n = ::write(watch_->stop_pipe[1], "x", 1);
    watch_->thread = {};
    for (int fd : {watch_->stop_pipe[0], watch_->stop_pipe[1], g_signal_pipe[0], g_signal_pipe[1]}) ::close(fd);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    watch_.reset();
}

}  // namespace quorvy::lib
