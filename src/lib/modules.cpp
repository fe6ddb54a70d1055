// The command bindings of every module this build includes, in one list.
#include "agent_attachments/agent_attachments.hpp"
#include "agent_code/agent_code.hpp"
#include "agent_code/cli/cli.hpp"
#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "agent_code/orchestrate/screen_gate.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "agent_attachments/agent_attachments.hpp"
#include "artifacts/artifacts.hpp"
#include "agent_skills/agent_skills.hpp"
#include "ai_usage_history/ai_usage_history.hpp"
#include "db_common/db_common.hpp"
#include "db_mysql/db_mysql.hpp"
#include "db_csv_import/db_csv_import.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_sqlite/db_sqlite.hpp"
#include "app_files/app_files.hpp"
#include "browser/browser.hpp"
#include "browser/passkey.hpp"
#include "browser/vault_fill.hpp"
#include "external_editors/external_editors.hpp"
#include "git_link_card/git_link_card.hpp"
#include "git_sync/git_sync.hpp"
#include "ftp/ftp.hpp"
#include "grpc/grpc.hpp"
#include "http_request/http_request.hpp"
#include "http_stream/http_stream.hpp"
#include "mock_server/mock_server.hpp"
#include "oauth/oauth.hpp"
#include "sse_stream/sse_stream.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"
#include "ws_client/ws_client.hpp"
#include "lib/run.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mcp/mcp.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_terminal/mcp_terminal.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"
#include "mcp_browser/mcp_browser.hpp"
#include "mcp_agents/mcp_agents.hpp"
#include "mcp_media/mcp_media.hpp"
#include "palette_index/commands.hpp"
#include "screen_capture/screen_capture.hpp"
#include "sync/db/commands.hpp"
#include "sync/engine/engine_commands.hpp"
#include "sync/records/ext_records_commands.hpp"
#include "sync/moves/moves_commands.hpp"
#include "sync/records/records_commands.hpp"
#include "team_drive/host/commands.hpp"
#include "team_drive/host/control.hpp"
#include "team_files/commands.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/thumbnail.hpp"
#include "terminal/terminal.hpp"
#include "db_vault/db_vault.hpp"
#include "device_migration/device_migration.hpp"
#include "vault/commands.hpp"
#include "vault_sync/commands.hpp"

namespace quorvy::lib {

namespace {

// The browser tools read the orchestrator's sessions and hand screen_capture
// to the screenshot gate.
void link_browser_tools_to_orchestrator() {
    namespace seam = mcp::browser_tools::orchestrator;
    // The callbacks are filled in on a local value and handed over in one move at the end, so the
    // browser tools get the set as a whole. None of the lambdas captures anything; each finds its
    // state through the modules it calls.
    seam::Seam links;
    links.session = [](const std::optional<std::string>& session) -> std::optional<seam::SessionInfo> {
        // The lock covers both lookups below, so the chat and the parent come from the same state
        // of the table. A lock that cannot be had returns nullopt, which differs from a
        // SessionInfo whose fields were simply not found.
        auto table = agent_code::orchestrate::state::S().lock("orchestrator");
        if (!table) return std::nullopt;
        seam::SessionInfo info;
        // The optional goes in as it is: a caller without a session still gets whatever
        // chat_of_session answers for that case.
        info.chat = agent_code::orchestrate::chat_of_session(session, **table);
        // Only a session listed in parents gets a parent. With no session, or one that is not
        // listed, info.parent stays as it was built and info is still returned, so callers must
        // check it. The entry is read while the table is locked, because the iterator must not be
        // used after that.
        if (session)
            if (auto it = (*table)->parents.find(*session); it != (*table)->parents.end())
                info.parent = seam::Parent{it->second.label, it->second.mode};
        return info;
    };
    links.attended_turn = [](const std::optional<std::string>& session) {
        return screen_capture::attended_turn(session);
    };
    // Translates in both directions: the browser tools' caller becomes a screen_capture::Caller,
    // and a screen_capture error becomes a NativeError.
    links.screen_capture = [](framework::AppHandle& app, const mcp::Json& args,
                              const mcp::browser_tools::CaptureCaller& from) -> mcp::browser_tools::Result {
        // Some fields change name on the way: session_key becomes key and sub_agent becomes child.
        // A field added to either struct has to be carried over here by hand.
        screen_capture::Caller caller;
        caller.label = from.label;
        caller.key = from.session_key;
        caller.chat_id = from.chat_id;
        caller.mode = from.mode;
        caller.child = from.sub_agent;
        caller.attended = from.attended;
        auto answer = screen_capture::run(app, args, caller);
        if (answer) return *answer;
        // An empty code is how "not ready" arrives here, so it must be tested before the general
        // case. An error with the code "busy", for example, skips this line and goes on as
        // failed("busy", message).
        if (answer.error().code.empty()) return std::unexpected(mcp::native::NativeError::not_ready());
        return std::unexpected(mcp::native::NativeError::failed(answer.error().code, answer.error().message));
    };
    seam::set_seam(std::move(links));
}

// The orchestrator tells the screenshot gate of agent turns and deleted chats.
void link_orchestrator_to_screen_capture() {
    // The designated initialisers must keep the order in which the members are declared, as C++20
    // requires. Each entry only forwards its arguments.
    agent_code::orchestrate::screen_gate::install({
        .on_turn = [](framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
                      const std::string& mode, bool attended) {
            screen_capture::on_turn(app, run_key, chat_id, mode, attended);
        },
        .forget_turn = [](const std::string& run_key) { screen_capture::forget_turn(run_key); },
        .revoke_chat = [](framework::AppHandle& app, const std::string& chat_id) {
            screen_capture::revoke_chat(app, chat_id);
        },
    });
}

// Browser screenshots go into the chat through the attachment checks.
void link_screenshots_to_attachments() {
    // The installed function turns the attachment module's result and error types into those of
    // browser_shot, so neither module needs the other's types.
    mcp::browser_shot::install_attach(
        [](framework::AppHandle& app, const std::string& chat_id, const std::string& path,
           const std::optional<std::string>& caption)
            -> std::expected<mcp::browser_shot::StoredAttachment, mcp::native::NativeError> {
            auto stored = agent_attachments::attach_and_announce(app, chat_id, path, caption);
            // Code and message are both kept, so the caller learns the attachment module's own
            // reason for the refusal.
            if (!stored) return std::unexpected(mcp::native::NativeError::failed(stored.error().code, stored.error().message));
            // Only the name and the kind are passed on; other details of the stored attachment
            // stay behind.
            return mcp::browser_shot::StoredAttachment{stored->name, stored->kind};
        });
}

}  // namespace


// Each call fills a new table, but the install and link calls in the middle take no table and act
// outside it. They therefore run again for every builder that is assembled. assemble() calls this
// before it sets the invoke handler and the set-up step, so the links are in place before a
// command can be dispatched.
std::shared_ptr<CommandTable> make_command_table() {
    auto table = std::make_shared<CommandTable>();
    // Runs while the table is still empty, so it cannot see which names the modules below are
    // going to bind.
    command::bind_unprovided(*table);
    register_shell_commands(*table);
    http_request::register_commands(*table);
    http_stream::register_commands(*table);
    sse_stream::register_commands(*table);
    ws_client::register_commands(*table);
    oauth::register_commands(*table);
    sync::register_commands(*table);
    device_migration::register_commands(*table);
    sync::records::register_records_commands(*table);
    sync::records::register_extension_records_commands(*table);
    sync::engine::register_engine_commands(*table);
    sync::register_move_commands(*table);
    app_files::register_commands(*table);
    terminal::register_commands(*table);
    external_editors::register_commands(*table);
    mail_catcher::register_commands(*table);
    vault::register_commands(*table);
    vault_sync::register_commands(*table);
    db_vault::register_commands(*table);
    db_common::register_commands(*table);
    db_postgres::register_commands(*table);
    db_mysql::register_commands(*table);
    db_sqlite::register_commands(*table);
    db_csv_import::register_commands(*table);
    mock_server::register_commands(*table);
    grpc::register_commands(*table);
    mcp::register_commands(*table);
    mcp::terminal_commands::register_commands(*table);
    // From here to the agents tools, the calls install hooks and tools instead of binding
    // commands; their effect does not travel with the returned table.
    mcp::terminal_commands::install_server_hooks();
    mcp::browser_tools::install();
    // These three links join modules that are otherwise registered separately: browser tools to
    // orchestrator and capture, orchestrator to capture, and screenshots to attachments. Leaving
    // one out would still compile, but its callbacks would not be installed by this function.
    link_browser_tools_to_orchestrator();
    link_orchestrator_to_screen_capture();
    link_screenshots_to_attachments();
    mcp::media_tools::install();
    mcp::agents_tools::install();
    mcp_client::register_commands(*table);
    agent_code::register_commands(*table);
    agent_code::register_exec_commands(*table);
    agent_code::register_cli_commands(*table);
    agent_code::orchestrate_cmds::register_commands(*table);
    screen_capture::register_commands(*table);
    agent_code::worktree_cmds::register_commands(*table);
    agent_attachments::register_commands(*table);
    artifacts::register_commands(*table);
    agent_skills::register_commands(*table);
    ai_usage_history::register_commands(*table);
    team_files::commands::register_commands(*table);
    team_drive::preview::register_commands(*table);
    team_drive::thumbnail::register_commands(*table);
    team_drive::commands::register_commands(*table);
    team_drive::commands::register_control_commands(*table);
    ssh_known_hosts::register_commands(*table);
    ssh_term::register_commands(*table);
    ftp::register_commands(*table);
    palette_index::register_commands(*table);
    git_sync::register_commands(*table);
    git_link_card::register_commands(*table);
    browser::register_commands(*table);
    browser::passkey::register_commands(*table);
    browser::vault_fill::register_commands(*table);
    // Shared ownership lets the dispatcher keep the table for as long as the invoke handler that
    // holds the dispatcher.
    return table;
}

}  // namespace quorvy::lib
