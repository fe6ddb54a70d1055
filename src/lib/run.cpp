#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "agent_code/cli/app_mcp.hpp"
#include "agent_code/files/preview.hpp"
#include "artifacts/artifacts.hpp"
#include "fs_guard/fs_guard.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "autostart/autostart.hpp"
#include "common/log.hpp"
#include "content_link/content_link.hpp"
#include "device_migration/device_migration.hpp"
#include "file_watcher/file_watcher.hpp"
#include "framework/plugins/plugins.hpp"
#include "fs_guard/fs_guard.hpp"
#include "lib/context.hpp"
#include "lib/deep_link.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell_state.hpp"
#include "lib/single_instance.hpp"
#include "lib/tray.hpp"
#include "mock_server/mock_server.hpp"
#include "lib/pending_states.hpp"
#include "vault/export.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mcp/mcp.hpp"
#include "mcp_client/mcp_client.hpp"
#include "nav_guard/nav_guard.hpp"
#include "palette_index/palette_index.hpp"
#include "sync/engine/engine.hpp"
#include "sync/records/notify.hpp"
#include "sync/db/folder_lock.hpp"
#include "sync/db/startup.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/preview_protocol.hpp"
#include "team_drive/host/host.hpp"
#include "terminal/terminal.hpp"
#include "tunnel_client/tunnel_client.hpp"
#include "vault/vault.hpp"
#include "vault_sync/commands.hpp"

namespace quorvy::lib {

namespace {
auto log() { return common::logger("quorvy::lib::run"); }

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Scheme answers run off the event-loop thread, one thread per request.
framework::SchemeHandler on_own_thread(std::function<framework::SchemeResponse(const framework::SchemeRequest&)> respond) {
    return [respond = std::move(respond)](framework::AppHandle&, framework::SchemeRequest request,
                                          framework::SchemeResponder responder) {
        try {
            std::thread([respond, request = std::move(request), responder]() {
                responder.respond(respond(request));
            }).detach();
        } catch (const std::system_error&) {
            fatal("failed to spawn thread");
        }
    };
}

framework::Plugin plugin(std::string name) { return framework::Plugin{std::move(name), {}, {}}; }
}  // namespace

static framework::Builder assemble(const std::vector<std::string>& args, bool single_instance) {
    framework::Builder b;
    b.args(args);
    b.manage(framework::make_shared_state<file_watcher::WatcherState>());
    b.manage(terminal::init_state());
    b.manage(framework::make_shared_state<mock_server::MockServerState>(mock_server::init_state()));
    b.manage(framework::make_shared_state<mail_catcher::MailCatcherState>(mail_catcher::init_state()));
    b.manage(framework::make_shared_state<vault::VaultState>(vault::init_state()));
    b.manage_emplace<vault_export_ticket::ExportTickets>();
    b.manage(framework::make_shared_state<mcp::McpState>(mcp::init_state()));
    b.manage_emplace<content_link::Inbox>();
    b.manage_emplace<CloseToTray>();
    b.manage_emplace<agent_code::preview::Preview>();

    b.plugin(autostart::plugin());
    b.on_page_load(handle_page_load);
    b.on_window_event(handle_window_event);
    b.plugin(single_instance_plugin(single_instance, [](framework::AppHandle& app, const SecondStart& start) {
        handle_second_start(app, start.args, start.cwd);
    }));
    for (const char* name : {"deep-link", "fs", "os", "dialog", "shell"}) b.plugin(plugin(name));
    b.plugin(nav_guard::plugin());
    b.register_uri_scheme("drive-preview", on_own_thread(team_drive::preview_protocol::respond));
    b.register_uri_scheme("artifact", on_own_thread(artifacts::respond));
    b.plugin(plugin("notification"));
    b.plugin(plugin("clipboard-manager"));

    auto dispatcher = std::make_shared<Dispatcher>(make_command_table());
    b.invoke_handler([dispatcher](framework::AppHandle& app, framework::InvokeRequest& request,
                                  const framework::Resolver& resolver) { return (*dispatcher)(app, request, resolver); });
    framework::plugins::install(b);
    b.setup(setup);
    return b;
}

framework::Builder make_builder(const std::vector<std::string>& args) { return assemble(args, false); }

framework::Builder make_program_builder(const std::vector<std::string>& args) { return assemble(args, true); }

framework::Context create_context_or_exit(const std::function<framework::Context()>& make_context) {
    struct Job {
        const std::function<framework::Context()>* make;
        std::optional<framework::Context> made;
        bool failed = false;
    } job{&make_context, std::nullopt, false};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "context-create");
            try {
                j->made.emplace((*j->make)());
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed || !job.made) {
        std::fprintf(stderr, "the generated application context panicked during its creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.made);
}

int run(RunOptions options) {
    auto builder = make_program_builder(options.args);
    auto make_context = options.make_context ? options.make_context
                                             : [] { return generate_context(embedded_assets()); };
    auto context = create_context_or_exit(make_context);
    auto app = builder.build(std::move(context), options.make_backend());
    if (!app) fatal("error while building the application: " + app.error());
    ExitSignals signals;
    signals.install(**app);
    const int code = (*app)->run(handle_run_event);
    signals.stop();
    stop_single_instance(**app);
    return code;
}

std::vector<std::string> launch_links(const framework::AppHandle& app) {
    std::vector<std::string> links;
    for (const auto& a : app.args())
        if (a.starts_with("quorvy:")) links.push_back(a);
    return links;
}

// The MCP client drops the previous account's sign-ins and sessions; then the server restarts.
void handle_db_switched_mcp(framework::AppHandle& app) {
    mcp_client::on_owner_changed();
    mcp::restart_for_account(app);
}

// The previous account's drives stop; the new account's start on a thread of their own.
void handle_db_switched_drive(framework::AppHandle& app) { team_drive::host::restart_for_account(app); }

void handle_terminal_exit(const common::json::Json& payload) {
    if (auto run_id = tunnel_client::run_id_of_exit(payload.dump())) tunnel_client::close_for_run(*run_id);
}

// The start-up sequence, in its order. Steps of subsystems that this build
// does not include yet are added in their place by those subsystems.
std::expected<void, std::string> setup(framework::AppHandle& app) {
    // One process per data folder, before anything sweeps or repairs there:
    // a second one says so and ends.
    if (auto held = sync::hold_data_folder(app); !held) return held;
    // Files an earlier run was writing over when it stopped get their old text
    // back, on a thread of their own beside the window: a repair never holds
    // the start, and never waits on another program's lock. The copies of this
    // run's such writes go there too.
    // What a repair cannot simply put back is told in the window; kept for a
    // page that is not yet listening.
    fs_guard::set_kept_notices([&app](const fs_guard::KeptNotice& n) {
        app.emit("fs-kept-copy", common::json::Json{{"kind", n.kind}, {"path", n.file.string()},
                                                    {"keptAt", n.kept_at.string()}, {"message", n.text}});
    });
    const fs_guard::Path kept_copies = app.paths().app_local_data / "kept-copies";
    if (auto kept = fs_guard::make_root(kept_copies, {}); kept) {
        fs_guard::set_kept_copies_folder(kept->path);
    } else {
        // Named all the same: a write that needs it refuses with its cause, and the repair says it.
        log()->warn("fs_guard: the folder for kept copies cannot be used ({})", kept.error().text);
        fs_guard::set_kept_copies_folder(kept_copies);
    }
    app.manage_emplace<fs_guard::KeptRepairs>();
    if (auto* repairs = app.try_state<fs_guard::KeptRepairs>()) repairs->start();
    // Confined work (git's) never reaches the application's own folders.
    fs_guard::set_app_folders(app.paths().owned_folders());
    // Where nothing can confine git's programs, the window says so once.
    fs_guard::set_unconfined_notice([&app](const std::string& text) {
        app.emit("fs-unconfined", common::json::Json{{"message", text}});
    });
    // Decrypted drive previews an earlier run left behind.
    if (auto folder = team_drive::preview::cache_dir_of(app)) team_drive::preview::clear_cache(*folder);
    // Prompt files of agent runs the previous run left behind.
    agent_code::app_mcp::clean_prompt_files(app);
    // Main window, unless started at login.
    if (!autostart::launched_at_login(app))
        if (auto main = app.get_window("main")) main->show();
    // Account database (registers SyncDb), then the sync engine and its wake-up point.
    auto target = sync::init(app);
    log()->info("sync: opened {} at boot", target ? target->describe() : std::string("None"));
    app.manage_emplace<sync::engine::EngineState>();
    app.manage_emplace<sync::engine::OutboxWakers>();
    // Chat worktree removals a stopped run left under way.
    agent_code::worktree_cmds::finish_removals(app);
    // The team drive host, empty until its first apply.
    team_drive::host::install(app);
    // The palette index worker, on its own thread.
    palette_index::start_worker(app);
    // An interrupted signed-out data hand-off into the opened account.
    if (target)
        if (auto resumed = device_migration::resume_if_marked(app, *target); !resumed)
            log()->warn("device_migration: resume_if_marked failed at boot (continuing): {}", resumed.error());
    // The vault's idle sweeper, then the platform lock hooks, then vault sync's drain for the engine.
    vault::start_lock_services(app);
    vault_sync::start(app);
    // The MCP server's autostart on a thread of its own, then its restart on every account switch.
    mcp::start_autostart_thread(app);
    app.listen("sync:db-switched", [&app](const common::json::Json&) { handle_db_switched_mcp(app); });
    // The team drives follow the settings on a thread of their own, and the open account.
    if (auto* drive = team_drive::host::find(app)) drive->spawn([&app] { team_drive::host::apply(app); });
    app.listen("sync:db-switched", [&app](const common::json::Json&) { handle_db_switched_drive(app); });
    // A run's public tunnels close when its terminal ends.
    app.listen("terminal-exit", [](const common::json::Json& payload) { handle_terminal_exit(payload); });
    // Open-URL notifications of the deep-link plug-in.
    app.listen("deep-link://new-url", [&app](const common::json::Json& urls) { handle_open_urls(app, urls); });
    // Launch links.
    for (const auto& link : launch_links(app)) route_launch_link(app, link);
    // The tray. Without an indicator service the program runs without one, and
    // closing the main window then quits.
    if (auto tray = build_tray(app); !tray) log()->warn("tray: starting without a tray icon: {}", tray.error());
    return {};
}

}  // namespace quorvy::lib
