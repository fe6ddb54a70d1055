// What the shell keeps of the areas this system does not provide: their
// commands' refusals, the tunnel registry's close calls on a terminal's end,
// at exit and at sign-out, and the plain path form.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "command/command_table.hpp"
#include "common/log.hpp"
#include "run_config/run_config.hpp"
#include "support/headless_app.hpp"
#include "tunnel_client/tunnel_client.hpp"

namespace tunnel_client = quorvy::tunnel_client;
using json = quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

// A tracked tunnel that counts its stop signals; forgotten when it goes.
struct Tunnel {
    // The callback holds its own share of the counter, so the count stays valid for as long as the
    // registry keeps the callback.
    explicit Tunnel(std::string run_id)
        : stops(std::make_shared<std::atomic<int>>(0)),
          id(tunnel_client::track({std::move(run_id), [s = stops] { ++*s; }})) {}
    ~Tunnel() { tunnel_client::forget(id); }
    // Has to be declared before id: members are initialised in declaration order, and the
    // initialiser of id copies this pointer.
    std::shared_ptr<std::atomic<int>> stops;
    std::uint64_t id;
};

TEST(Unprovided, EveryCommandOfTheMissingAreasAnswersItsRefusal) {
    HeadlessApp app;
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"passkey_delete", "Passkeys"},
        {"passkey_import", "Passkeys"},
        {"passkey_list_for_item", "Passkeys"},
        {"passkey_rename", "Passkeys"},
        {"run_config_load", "Run configurations, previews and tunnels"},
        {"run_config_resolve_cwd", "Run configurations, previews and tunnels"},
        {"run_config_save", "Run configurations, previews and tunnels"},
        {"run_free_port", "Run configurations, previews and tunnels"},
        {"run_port_override", "Run configurations, previews and tunnels"},
        {"run_port_ready", "Run configurations, previews and tunnels"},
        {"run_preview_open", "Run configurations, previews and tunnels"},
        {"tunnel_close", "Run configurations, previews and tunnels"},
        {"tunnel_open", "Run configurations, previews and tunnels"},
        {"tunnel_status", "Run configurations, previews and tunnels"},
        {"run_doctor_check", "Run doctor"},
        {"run_env_copy", "Run doctor"},
        {"run_file_read", "Run doctor"},
        {"run_file_write", "Run doctor"},
    };
    std::size_t owned = 0;
    // Each entry adds one if its owner is among the three areas. The sum must equal the 18 rows
    // above, 4, 10 and 4, so a command added to one of these areas without a row here is noticed.
    for (const auto& e : quorvy::command::command_entries()) owned += e.owner == 14 || e.owner == 42 || e.owner == 43;
    EXPECT_EQ(owned, commands.size());
    for (const auto& [name, area] : commands) {
        // One body serves them all: the refusal comes whatever arguments the command would take,
        // and no argument error gets ahead of it.
        auto answer = app.invoke(name, {{"id", "x"}});
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, "not_available: the command " + name + " belongs to " + area +
                                    ", which this system does not provide");
    }
}

TEST(Unprovided, TerminalExitClosesTheTunnelsOfItsRunOnly) {
    // The registry belongs to the process and not to the application, so a tunnel left tracked by
    // an earlier test would show up here.
    EXPECT_EQ(tunnel_client::close_all(), 0u) << "the registry starts empty";
    HeadlessApp app;
    Tunnel mine("run-1"), other("run-2");
    // Payloads that name no run do nothing.
    for (const json& payload : {json("not json"), json{{"id", 1}}, json::array({"run-1"}), json{{"code", 0}}})
        app.app().emit("terminal-exit", payload);
    EXPECT_EQ(*mine.stops, 0);
    app.app().emit("terminal-exit", json{{"id", "run-1"}, {"code", 0}});
    // Read without waiting, so the listener must have run by the time emit returns.
    EXPECT_EQ(*mine.stops, 1);
    EXPECT_EQ(*other.stops, 0);
    EXPECT_EQ(tunnel_client::close_for_run("run-3"), 0u);
    // Counts both tunnels although the first was already told to stop: closing sends the signal,
    // and only forget takes a tunnel off the registry.
    EXPECT_EQ(tunnel_client::close_all(), 2u);
    EXPECT_EQ(*other.stops, 1);
}

TEST(Unprovided, ExitTellsEveryTunnelToCloseBetweenTheTerminalsAndTheAgents) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Keeps the bare message, so the lines can be compared without time or level; the sink still
    // ends each with a line break.
    sink->set_pattern("%v");
    auto logger = quorvy::common::logger("quorvy::lib::exit");
    const auto level = logger->level();
    // The exit lines are logged at info, so the level has to let them through; the old one is put
    // back below because the logger outlives this test.
    logger->set_level(spdlog::level::info);
    logger->sinks().push_back(sink);
    std::vector<std::string> seen_at_stop;
    // Copies the log at the moment of the stop signal, which shows how far the exit had come by
    // then.
    const auto id = tunnel_client::track({"run-9", [&] { seen_at_stop = sink->last_formatted(); }});
    {
        // Leaving the block destroys the application and thereby runs the exit steps.
        HeadlessApp app;
    }
    // The callback refers to locals of this test, so it must leave the registry before they go.
    tunnel_client::forget(id);
    std::erase(logger->sinks(), sink);
    logger->set_level(level);
    ASSERT_FALSE(seen_at_stop.empty()) << "the tunnel was never told to close";
    EXPECT_EQ(seen_at_stop.back(), "exit: stopped terminal threads\n");
    const auto lines = sink->last_formatted();
    const std::vector<std::string> order = {"exit: stopped terminal process trees\n", "exit: stopped public tunnels\n",
                                            "exit: stopped agent processes\n",
                                            "exit: stopped agent command-line inputs\n"};
    auto at = lines.begin();
    for (const auto& line : order) {
        // Each search starts where the last one ended, so the lines must appear in this order,
        // with others allowed in between. Once a line is missing, the later ones fail too.
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
}

TEST(Unprovided, RunIdOfATerminalExitPayload) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"id":"run-1","code":null})", "run-1"},
        {R"({"id":""})", ""},
        {R"({"id":7})", std::nullopt},
        {R"({"code":0})", std::nullopt},
        {R"(["run-1"])", std::nullopt},
        {R"("run-1")", std::nullopt},
        {R"({"id":"run-1")", std::nullopt},
        {"", std::nullopt},
    };
    // An empty id is still a run id, while a number, a missing key, a cut-off object or empty text
    // gives none and does not throw.
    for (const auto& [payload, run] : cases) EXPECT_EQ(tunnel_client::run_id_of_exit(payload), run) << payload;
}

TEST(Unprovided, PlainPathDropsOnlyTheVerbatimDrivePrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/code", "/home/ann/code"},
        {"\\\\?\\C:\\x", "C:\\x"},
        {"\\\\?\\z:\\", "z:\\"},
        {"\\\\?\\C:x", "\\\\?\\C:x"},
        {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
        {"C:\\x", "C:\\x"},
        {"\\\\?\\UNC\\wsl$\\Ubuntu\\home", "\\\\wsl$\\Ubuntu\\home"},
        {"\\\\wsl.localhost\\Debian\\srv", "\\\\wsl.localhost\\Debian\\srv"},
        {"/tmp/bad\xff" "name", "/tmp/bad\xEF\xBF\xBD" "name"},
        {"", ""},
    };
    // The prefix goes only before a letter, a colon and a backslash, so the rows with C:x and 1:
    // keep it. The UNC form turns into an ordinary network path, and a byte that is not valid
    // UTF-8 becomes the replacement character, bytes EF BF BD.
    for (const auto& [in, out] : cases) EXPECT_EQ(quorvy::run_config::plain_path(in), out) << in;
}

}  // namespace
