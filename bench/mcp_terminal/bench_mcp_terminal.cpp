// The output capture of a visible terminal tab: 256 KB of coloured output
// with a window title and carriage returns, between the command's marks, fed
// in chunks of 8 KB as the tab's reader hands them over.
// --stream-out=FILE writes the same bytes for the side-by-side run of ansi2txt.
//
// Then one auto-approved command (a session grant in place) from its proposal
// through the terminal tools to the poll that answers "completed", on a saved
// connection to OpenSSH's sshd on loopback (tests/peers/sshd.sh), beside plain
// `ssh` running the same command against the same sshd; p50 and p95 of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server/settings.hpp"
#include "mcp_terminal/terminal_approval.hpp"
#include "mcp_terminal/terminal_audit.hpp"
#include "mcp_terminal/terminal_tools.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "ssh_term/capture.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sshd_peer.hpp"
#include "support/headless_app.hpp"
#include "vault/kdf_costs.hpp"

namespace {

const std::string kStart = "\x1b]7771;A;0123456789abcdef0123456789abcdef\x07";
const std::string kEnd = "\x1b]7771;Z;0123456789abcdef0123456789abcdef;";

// The command's coloured output alone, about 256 KB.
std::string coloured_output() {
    std::string out;
    for (int i = 0; out.size() < 262144; ++i)
        out += "\x1b[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m of output\r\n" +
               (i % 64 == 0 ? "\x1b]0;title " + std::to_string(i) + "\x07" : "");
    return out;
}

const std::string& stream() {
    static const std::string s = "echo of the wrapper\r\n" + kStart + coloured_output() + kEnd + "0\x07quorvy$ ";
    return s;
}

void BM_Capture256KiBIn8KiBChunks(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        quorvy::ssh_term::Capture capture(kStart, kEnd);
        std::optional<quorvy::ssh_term::CaptureResult> r;
        for (std::size_t at = 0; at < s.size() && !r; at += 8192) r = capture.feed(std::string_view(s).substr(at, 8192));
        if (!r) return state.SkipWithError("no result");
        benchmark::DoNotOptimize(r->output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Capture256KiBIn8KiBChunks);

using Json = quorvy::common::json::Json;
namespace terminal = quorvy::mcp;
using namespace std::chrono_literals;

constexpr const char* kCommand = "echo bench";
constexpr int kRuns = 200;

// The shell with an unlocked vault holding one saved connection to the sshd,
// allowlisted, and the tool host and approval book a server start makes.
struct Peer {
    quorvy::ssh_term::test::Sshd sshd;
    std::unique_ptr<quorvy::testing::HeadlessApp> shell;
    std::shared_ptr<terminal::terminal_approval::Approvals> book;
    std::unique_ptr<terminal::terminal_tools::TerminalTools> tools;
    std::string conn;
    std::string ssh_command;

    Peer() {
        // No desktop bus: the approval prompt's notification gives up at once.
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvy-bench-bus", 1);
        // Cheap key derivation: the set-up is not what is measured.
        quorvy::vault::KdfCostRule cheap;
        cheap.calibrate = [] { return quorvy::vault::KdfParams{16, 2, 1}; };
        cheap.memory_kib = 16;
        cheap.min_time = 2;
        quorvy::vault::set_kdf_cost_rule(cheap);
        shell = std::make_unique<quorvy::testing::HeadlessApp>();
        const std::string pass = "bench passphrase of the vault";
        const Json prepared = ok("vault_bootstrap_prepare", {{"passphrase", pass}, {"confirm", pass}});
        ok("vault_bootstrap_commit", {{"handle", prepared["handle"]}});
        ok("vault_unlock_with_secret", {{"secret", pass}});
        shell->app().listen("ssh:host_key_prompt", [](const Json& p) {
            (void)quorvy::ssh_known_hosts::prompt::ssh_host_key_respond(p["requestId"].get<std::uint64_t>(), true);
        });
        auto trusted = quorvy::ssh_term::connect_ssh(
            shell->app(), "bench",
            quorvy::vault::SshCredentials{"127.0.0.1", sshd.port(), "quorvy-key", std::nullopt, sshd.client_key(),
                                          std::nullopt},
            false);
        if (!trusted) throw std::runtime_error(trusted.error());
        conn = ok("vault_put_item", {{"item", Json{{"type", "sftp"},
                                                   {"name", "peer"},
                                                   {"data", Json{{"host", "127.0.0.1"},
                                                                 {"port", sshd.port()},
                                                                 {"username", "quorvy-key"},
                                                                 {"privateKey", sshd.client_key()}}}}}})["id"]
                   .get<std::string>();
        auto allowed = terminal::settings::update(shell->app(), [&](terminal::settings::McpSettings& s) {
            s.terminal.connections = {{conn, "Peer", std::nullopt}};
        });
        if (!allowed) throw std::runtime_error(allowed.error());
        book = terminal::terminal_approval::Approvals::create(
            std::make_shared<terminal::terminal_prompt::AppApprovalUi>(shell->app()),
            std::make_shared<terminal::terminal_audit::AppAudit>(shell->app()),
            std::make_shared<terminal::terminal_conn::SshRunner>(shell->app()), 0);
        tools = std::make_unique<terminal::terminal_tools::TerminalTools>(
            std::make_shared<terminal::terminal_tools::AppTerminalEnv>(shell->app()), book);
        ssh_command = "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o LogLevel=ERROR -i " + (sshd.dir() / "client_ed25519").string() + " -p " +
                      std::to_string(sshd.port()) + " quorvy-key@127.0.0.1 '" + kCommand + "' >/dev/null";
    }
    ~Peer() {
        book->shut_down();
        terminal::terminal_approval::join_threads();
        shell.reset();
    }

    Json ok(const std::string& cmd, Json args) {
        auto r = shell->invoke(cmd, std::move(args));
        if (!r.ok) throw std::runtime_error(cmd + ": " + r.value.dump());
        return r.value;
    }
    Json call(const std::string& tool, Json args) {
        auto r = tools->call(tool, std::move(args));
        if (!r) throw std::runtime_error(tool + ": " + r.error().code.value_or("not_ready"));
        return *r;
    }
    bool ran(const std::string& id) {
        auto list = book->entries.lock("bench");
        if (!list) return false;
        for (const auto& e : **list)
            if (e.id == id) return e.state.kind != terminal::terminal_approval::State::Kind::Running &&
                                   e.state.kind != terminal::terminal_approval::State::Kind::AwaitingApproval;
        return false;
    }
    // One proposal to its "completed" poll. An agent waits pollAfterSeconds
    // between polls; here the wait ends as soon as the book has the result,
    // so the time is the road itself and the proposal's 60 polls are never spent.
    // With `grant`, the user approves it in the visible tab and grants the session.
    Json propose_and_poll(bool grant = false) {
        const Json proposed = call("terminal_run_command", {{"connId", conn}, {"command", kCommand}});
        const std::string id = proposed["approvalId"].get<std::string>();
        if (grant && !book->respond(id, true, true, true)) throw std::runtime_error("the approval was not taken");
        while (!ran(id)) std::this_thread::sleep_for(50us);
        return call("terminal_command_result", {{"approvalId", id}});
    }
    // A fresh grant for the connection when the last one is used up.
    void keep_grant() {
        if (book->grant_check(conn, terminal::terminal_approval::Clock::now(), false)) return;
        const Json first = propose_and_poll(true);
        if (first.value("status", "") != "completed") throw std::runtime_error("granted run: " + first.dump());
    }
};

std::unique_ptr<Peer>& peer_slot() {
    static std::unique_ptr<Peer> p;
    return p;
}
Peer& peer() {
    if (!peer_slot()) peer_slot() = std::make_unique<Peer>();
    return *peer_slot();
}

// Nearest-rank percentiles of the runs, in milliseconds, as counters.
void report_percentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms[static_cast<std::size_t>(std::ceil(p * ms.size())) - 1]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
}

void BM_AutoApprovedCommandToCompletedPoll(benchmark::State& state) {
    Peer* p = nullptr;
    try {
        p = &peer();
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    std::vector<double> ms;
    try {
        for (auto _ : state) {
            state.PauseTiming();
            p->keep_grant();
            state.ResumeTiming();
            const auto started = std::chrono::steady_clock::now();
            const Json done = p->propose_and_poll();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            if (done.value("status", "") != "completed" || done.value("stdout", "") != "bench\n")
                return state.SkipWithError(("unexpected result: " + done.dump()).c_str());
        }
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_AutoApprovedCommandToCompletedPoll)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

void BM_OpenSshSameCommand(benchmark::State& state) {
    Peer* p = nullptr;
    try {
        p = &peer();
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (std::system(p->ssh_command.c_str()) != 0) return state.SkipWithError("ssh failed");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_OpenSshSameCommand)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--stream-out=", 13) == 0) {
            std::ofstream(argv[i] + 13, std::ios::binary) << coloured_output();
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peer_slot().reset();
}
