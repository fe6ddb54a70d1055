// wrk against the MCP server and against the TypeScript SDK's own Node server
// with the same 115 tool schemas, on 127.0.0.1: ping, tools/list and a
// tools/call answered at once by a stand-in front end, at 1 and 16
// connections. Each benchmark is one wrk run; its requests per second and
// latency percentiles are the counters.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "mcp/server/registry.hpp"
#include "mcp/server/transport.hpp"

namespace fs = std::filesystem;
namespace mcp = quorvy::mcp;
namespace transport = mcp::transport;
using Json = quorvy::common::json::Json;

namespace {

constexpr const char* kDuration = "3s";
const std::string kToken = "bench-token";

struct InstantBus final : mcp::ToolBus {
    std::expected<Json, mcp::BusFailure> call_in(std::string_view, Json args, std::optional<std::string>,
                                                 std::optional<std::string>) override {
        return Json{{"ok", true}, {"args", std::move(args)}};
    }
};

double to_ms(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v;
}

std::uint16_t free_port() {
    auto l = transport::bind_canonical(0);
    return l ? transport::bound_port(**l) : 0;
}

struct Peers {
    fs::path dir = fs::temp_directory_path() / ("quorvy-bench-mcp-" + std::to_string(::getpid()));
    std::uint16_t ours = 0, sdk = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop;
    pid_t node = -1;

    Peers() {
        fs::create_directories(dir);
        auto listener = transport::bind_canonical(0);
        if (!listener) return;
        ours = transport::bound_port(**listener);
        auto bus = std::make_shared<InstantBus>();
        auto activity = std::make_shared<mcp::activity::SharedActivity>();
        auto provider = std::make_shared<std::function<std::optional<transport::OwnedCtx>()>>(
            [bus, activity, port = ours]() -> std::optional<transport::OwnedCtx> {
                transport::OwnedCtx ctx;
                ctx.version = "0.0.0";
                ctx.token_hash = transport::hex_of_sha256(kToken);
                for (auto& s : ctx.grants.surfaces) s = {true, true};
                ctx.grants.destructive = true;
                // No limiter: the rate windows would refuse most of a run.
                ctx.activity = activity;
                ctx.bus = bus;
                ctx.port = port;
                return ctx;
            });
        loop = std::thread(transport::serve_loop, std::move(*listener), stop,
                           std::make_shared<std::atomic<std::uint32_t>>(0), provider);

        Json tools = Json::array();
        for (const auto& t : mcp::registry::TOOLS) tools.push_back(mcp::registry::tool_json(t));
        std::ofstream(dir / "tools.json") << tools.dump();
        sdk = free_port();
        node = ::fork();
        if (node == 0) {
            ::setenv("QUORVY_NODE_MODULES", QUORVY_BENCH_DIR "/../../tests/node_modules", 1);
            if (::chdir(QUORVY_BENCH_DIR) != 0) ::_exit(127);
            ::execlp("node", "node", "sdk_server.mjs", std::to_string(sdk).c_str(), (dir / "tools.json").c_str(),
                     nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~Peers() {
        if (node > 0) {
            ::kill(node, SIGTERM);
            ::waitpid(node, nullptr, 0);
        }
        stop->store(true);
        if (loop.joinable()) loop.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Peers* peers = nullptr;

const char* body_of(const std::string& kind) {
    if (kind == "ping") return R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    if (kind == "list") return R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boards_list","arguments":{"query":"q"}}})";
}

void run_wrk(benchmark::State& state, std::uint16_t port, const std::string& kind, int connections) {
    const fs::path script = peers->dir / (kind + ".lua");
    {
        std::ofstream lua(script);
        lua << "wrk.method = \"POST\"\n"
            << "wrk.body = [[" << body_of(kind) << "]]\n"
            << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
            << "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
            << "wrk.headers[\"Authorization\"] = \"Bearer " << kToken << "\"\n";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const std::string c = std::to_string(connections);
    const std::string t = connections > 1 ? "2" : "1";
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) return state.SkipWithError("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("wrk", "wrk", "-t", t.c_str(), "-c", c.c_str(), "-d", kDuration, "--latency", "-s",
                     script.c_str(), url.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
            return state.SkipWithError(("wrk gave no rate: " + text).c_str());
        state.counters["req/s"] = std::stod(m[1]);
        for (const char* p : {"50", "99"})
            if (std::regex_search(text, m, std::regex(std::string(R"(\s)") + p + R"(%\s+([0-9.]+)(us|ms|s)\b)")))
                state.counters[std::string("p") + p + "_ms"] = to_ms(m[1], m[2]);
        if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
            return state.SkipWithError(("non-2xx answers: " + std::string(m[1])).c_str());
    }
}

void BM_Quorvy(benchmark::State& s, const std::string& kind, int connections) {
    run_wrk(s, peers->ours, kind, connections);
}
void BM_SdkServer(benchmark::State& s, const std::string& kind, int connections) {
    run_wrk(s, peers->sdk, kind, connections);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Peers started;
    peers = &started;
    for (const std::string kind : {"ping", "list", "call"})
        for (int connections : {1, 16}) {
            const std::string suffix = "/" + kind + "/c" + std::to_string(connections);
            benchmark::RegisterBenchmark(("Quorvy" + suffix).c_str(), BM_Quorvy, kind, connections)
                ->Iterations(1)->Unit(benchmark::kSecond);
            benchmark::RegisterBenchmark(("SdkServer" + suffix).c_str(), BM_SdkServer, kind, connections)
                ->Iterations(1)->Unit(benchmark::kSecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peers = nullptr;
    return 0;
}
