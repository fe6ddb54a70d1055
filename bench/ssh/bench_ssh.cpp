// One remote command: on a cached session, on a fresh connection, and through
// `ssh` (which connects every time). One agent upload of the largest size
// beside `scp` of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ssh_known_hosts/prompt.hpp"
#include "ssh_term/exec_cache.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sshd_peer.hpp"
#include "support/headless_app.hpp"

namespace {

using quorvy::ssh_term::test::Sshd;
using quorvy::vault::SshCredentials;

// Server, app and ssh options shared by all the benchmarks here. Members are destroyed in reverse
// order, so the app goes before the server it connected to.
struct World {
    Sshd sshd;
    quorvy::testing::HeadlessApp shell;
    std::string ssh_options;

    // The listener has to be in place before the first connection, which may raise the host-key
    // question. A failed connection throws, so no benchmark gets a half-built world.
    World() {
        // Answers every host-key question with yes, once for the set-up.
        shell.app().listen("ssh:host_key_prompt", [](const quorvy::common::json::Json& p) {
            (void)quorvy::ssh_known_hosts::prompt::ssh_host_key_respond(p["requestId"].get<std::uint64_t>(), true);
        });
        auto trusted = quorvy::ssh_term::connect_ssh(shell.app(), "bench", creds(), false);
        if (!trusted) throw std::runtime_error(trusted.error());
        // Batch mode makes ssh fail instead of waiting for a password. The host-key options accept
        // the server's key without touching the user's known hosts file.
        ssh_options = "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                      "-i " + (sshd.dir() / "client_ed25519").string();
    }
    SshCredentials creds() {
        return SshCredentials{"127.0.0.1", sshd.port(), "quorvy-key", std::nullopt, sshd.client_key(), std::nullopt};
    }
};

// Built by whichever benchmark runs first; each one calls this ahead of its loop, so the set-up is
// not timed.
World& world() {
    static World w;
    return w;
}

// The connection is opened before the loop and reused, so an iteration costs just the run of a
// command that does nothing.
void BM_ExecCachedSession(benchmark::State& state) {
    auto& w = world();
    auto c = quorvy::ssh_term::connect_ssh(w.shell.app(), "bench", w.creds(), true);
    if (!c) return state.SkipWithError(c.error().c_str());
    for (auto _ : state) {
        auto r = quorvy::ssh_exec::run_exec(*c->session, "true", std::chrono::seconds(10));
        if (!std::holds_alternative<quorvy::ssh_exec::Finished>(r)) return state.SkipWithError("run failed");
    }
}

void BM_ExecFreshConnection(benchmark::State& state) {
    auto& w = world();
    // Connecting is inside the loop, and the connection is also destroyed at the end of each pass,
    // so both count in the time.
    for (auto _ : state) {
        auto c = quorvy::ssh_term::connect_ssh(w.shell.app(), "bench", w.creds(), true);
        if (!c) return state.SkipWithError(c.error().c_str());
        auto r = quorvy::ssh_exec::run_exec(*c->session, "true", std::chrono::seconds(10));
        if (!std::holds_alternative<quorvy::ssh_exec::Finished>(r)) return state.SkipWithError("run failed");
    }
}

// The work happens in a shell and an ssh process, so compare wall time: the CPU column covers this
// process only.
void BM_OpenSshCommand(benchmark::State& state) {
    auto& w = world();
    const std::string cmd =
        "ssh " + w.ssh_options + " -p " + std::to_string(w.sshd.port()) + " quorvy-key@127.0.0.1 true";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ssh failed");
}

const std::string& upload_bytes() {
    static const std::string bytes = [] {
        std::string b(quorvy::ssh_term::kMaxMcpUpload, '\0');
        // The pattern repeats every 251 bytes: index 1 gives 131, index 2 gives 262 % 251 = 11.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 % 251);
        return b;
    }();
    return bytes;
}

void BM_AgentUpload(benchmark::State& state) {
    auto& w = world();
    // A session cached under the id, as after a first command, stands in for
    // the saved connection the upload would otherwise read from the vault.
    auto c = quorvy::ssh_term::connect_ssh(w.shell.app(), "bench", w.creds(), true);
    if (!c) return state.SkipWithError(c.error().c_str());
    // The id must equal the one passed to the upload below. The connection is moved into the
    // cache, so c is not to be used afterwards.
    if (auto cached = quorvy::ssh_term::cache_exec_session("bench-upload", std::move(*c)); !cached)
        return state.SkipWithError(cached.error().c_str());
    for (auto _ : state) {
        auto put = quorvy::ssh_term::put_file_for_mcp(w.shell.app(), "bench-upload", "/tmp/quorvy-bench-put",
                                                      upload_bytes(), std::nullopt);
        if (!put) return state.SkipWithError(put.error().c_str());
    }
    // Iterations times payload size yields a bytes-per-second figure, computed the same way for
    // scp so the two rows compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_bytes().size()));
}

void BM_OpenSshScp(benchmark::State& state) {
    auto& w = world();
    const std::string local = (w.sshd.dir() / "upload.bin").string();
    {
        // Written and closed before the loop, so the data is flushed when scp opens the file and
        // the write is not timed.
        std::FILE* f = std::fopen(local.c_str(), "wb");
        std::fwrite(upload_bytes().data(), 1, upload_bytes().size(), f);
        std::fclose(f);
    }
    // scp takes the port as capital -P, since its lowercase -p preserves file times, while ssh
    // uses -p for the port.
    const std::string cmd = "scp -q " + w.ssh_options + " -P " + std::to_string(w.sshd.port()) + " " + local +
                            " quorvy-key@127.0.0.1:/tmp/quorvy-bench-scp";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("scp failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_bytes().size()));
}

}  // namespace

// No iteration count is fixed in these registrations, so the library picks one for each benchmark
// from how long it runs.
BENCHMARK(BM_ExecCachedSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecFreshConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshScp)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
