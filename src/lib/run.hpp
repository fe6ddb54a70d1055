#pragma once
// Start-up: assembles the application on the main thread and hands that thread
// to the window event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "lib/command_table.hpp"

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
// set-up step registered in start-up order.
framework::Builder make_builder(const std::vector<std::string>& args);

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
// True when the process was started by the launch-at-login entry.
bool launched_at_login(const framework::AppHandle& app);
// The quorvy: links among the process arguments, in order.
std::vector<std::string> launch_links(const framework::AppHandle& app);

// The shell's own commands.
void register_shell_commands(CommandTable& table);

}  // namespace quorvy::lib
