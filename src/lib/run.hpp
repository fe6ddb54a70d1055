#pragma once
// Start-up: assembles the application on the main thread and hands that thread
// to the window event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "framework/framework.hpp"

namespace quorvy::lib {

struct RunOptions {
    std::vector<std::string> args;
    // The platform backend; the GTK one in the desktop program.
    std::function<std::unique_ptr<framework::Backend>()> make_backend;
    // Builds the application context; throws when it cannot.
    std::function<framework::Context()> make_context;
};

// Every command binding of every module that this build includes.
std::shared_ptr<CommandTable> make_command_table();

// The builder with the managed state, plug-ins, hooks, schemes, dispatcher and
// set-up step registered in start-up order. Its single-instance plug-in stays
// idle, so tests may build several applications side by side.
framework::Builder make_builder(const std::vector<std::string>& args);
// The same with the single-instance channel open: the program's own.
framework::Builder make_program_builder(const std::vector<std::string>& args);

// Creates the context on a thread with an 8 MiB stack; a failure there ends
// the process with status 101 and no window.
framework::Context create_context_or_exit(const std::function<framework::Context()>& make_context);

// Runs the application; returns the exit code when the event loop ends.
int run(RunOptions options);

// Hooks and the set-up step.
void handle_page_load(framework::AppHandle& app, const framework::PageLoadEvent& event);
void handle_window_event(framework::AppHandle& app, const framework::WindowEvent& event);
void handle_run_event(framework::AppHandle& app, const framework::RunEvent& event);
std::expected<void, std::string> setup(framework::AppHandle& app);
// Restarts the MCP server for the account that a switch opened.
void handle_db_switched_mcp(framework::AppHandle& app);
void handle_db_switched_drive(framework::AppHandle& app);
// Closes the public tunnels of the run whose terminal ended ("terminal-exit").
void handle_terminal_exit(const common::json::Json& payload);
// The quorvy: links among the process arguments, in order.
std::vector<std::string> launch_links(const framework::AppHandle& app);

// What the exit event stops, in order; each step logs "exit: stopped <step>"
// once it is done.
inline constexpr std::string_view kExitSteps[] = {"terminal process trees", "terminal threads", "file watchers",
                                                  "mail catcher", "scope tasks", "palette index worker",
                                                  "MCP client sessions",
                                                  "ssh terminal tabs"};
void run_exit_sequence(framework::AppHandle& app);

// SIGTERM, SIGINT and SIGHUP ask the application to exit, so the exit
// sequence runs for them too. Owns the thread that watches for them.
class ExitSignals {
public:
    ExitSignals();
    ~ExitSignals();
    void install(framework::AppHandle& app);
    void stop();

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

// The shell's own commands.
void register_shell_commands(CommandTable& table);

}  // namespace quorvy::lib
