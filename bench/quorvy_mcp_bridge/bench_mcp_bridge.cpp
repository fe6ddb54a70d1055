// Round trips of ping and tools/list to the MCP endpoint stand-in, in one run:
// the bridge driven straight over its pipes, and the MCP SDK's client through
// the bridge, through its own streamable HTTP client, and through mcp-remote.
// Each row reports p50_us and p99_us.
//   build/bench/bench/quorvy_mcp_bridge/bench_mcp_bridge
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "quorvy_mcp_bridge/endpoint.hpp"

namespace b = quorvy_mcp_bridge;
namespace fs = std::filesystem;
using b::testing::Json;

namespace {

// Timed round trips behind each row. The pipe benchmark reads this directly, and the SDK rows hand
// it to the node script as its last argument.
constexpr int kRounds = 300;

fs::path source_dir() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    return src ? fs::path(src) : fs::path(QUORVY_SOURCE_DIR_DEFAULT);
}
fs::path bridge() {
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    return fs::path(bin ? bin : QUORVY_BINARY_DIR_DEFAULT) / "src/bin/quorvy_mcp_bridge/quorvy-mcp-bridge";
}

// One endpoint serves every row and is built on the first call. The variables are set first, so
// the endpoint and later child processes start with them in place; the last argument 0 keeps
// values the caller already exported.
b::testing::Endpoint& endpoint() {
    static bool env = [] {
        return ::setenv("QUORVY_SOURCE_DIR", source_dir().c_str(), 0) == 0 &&
               ::setenv("QUORVY_BINARY_DIR", QUORVY_BINARY_DIR_DEFAULT, 0) == 0;
    }();
    (void)env;
    static b::testing::Endpoint e;
    return e;
}

// The percentiles as counters; the mean round trip as the row's time.
void report(benchmark::State& state, std::vector<double> us) {
    // An empty list would divide by zero in the mean and index past the end below.
    if (us.empty()) return state.SkipWithError("no round trips measured");
    double sum = 0;
    for (double u : us) sum += u;
    // Samples are in microseconds and the library expects seconds, so a mean of 250 becomes
    // 0.00025.
    state.SetIterationTime(sum / static_cast<double>(us.size()) / 1e6);
    std::ranges::sort(us);
    // With 300 sorted samples this is index 150, and the 99th percentile is index 297, the third
    // largest.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The bridge over its own pipes: one line in, one line out.
void BM_BridgePipe(benchmark::State& state, const std::string& method) {
    // Started before the loop, so launching the process is not in any sample.
    b::testing::BridgeProcess p({"--url", endpoint().url()}, {"QUORVY_MCP_TOKEN=" + endpoint().token});
    // The fixed id is enough because each answer is read before the next request goes out; the
    // newline ends the message.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n";
    std::vector<double> us;
    for (auto _ : state) {
        // The first 20 trips warm up the path and are dropped, so 320 passes leave 300 samples.
        for (int i = 0; i < kRounds + 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            p.write(line);
            if (!p.line()) return state.SkipWithError("the bridge did not answer");
            if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        report(state, us);
    }
    p.close_input();
}
// One iteration already holds all the rounds. Manual time makes the row show the mean set in
// report; the samples are not cleared between iterations, so more of them would mix.
BENCHMARK_CAPTURE(BM_BridgePipe, ping, std::string("ping"))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BridgePipe, tools_list, std::string("tools/list"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The SDK client's times over one road, measured once for both methods.
Json node_times(const std::string& road) {
    static std::map<std::string, Json> cache;
    // The first row of a road pays for the node run and the second reads the stored result. An
    // unusable result is stored too, so a failing road is not run again.
    if (auto it = cache.find(road); it != cache.end()) return it->second;
    const fs::path modules = source_dir() / "tests/node_modules";
    // Two roads start a program and need its path; the http road gets "-" to fill the argument's
    // place.
    std::string program = road == "bridge" ? bridge().string()
                          : road == "mcp-remote" ? (modules / "mcp-remote/dist/proxy.js").string()
                                                 : "-";
    // A writable array, because mkdtemp replaces the X characters in place.
    char home[] = "/tmp/quorvy-bench-home-XXXXXX";
    ::mkdtemp(home);  // mcp-remote keeps its state under HOME
    // HOME is changed for this command only. Standard error is dropped so that the parser sees
    // just the script's output, and the timeout bounds a run that hangs.
    const std::string command = "HOME='" + std::string(home) + "' QUORVY_NODE_MODULES='" + modules.string() +
                                "' timeout 300 /usr/bin/node '" + (source_dir() / "bench/quorvy_mcp_bridge/latency.mjs").string() +
                                "' " + road + " '" + program + "' '" + endpoint().url() + "' '" + endpoint().token + "' " +
                                std::to_string(kRounds) + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[65536];
        // Reads until end of file; pclose then waits for the command, so the home directory is
        // removed only after it has ended.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    // Parsing without exceptions turns empty or cut-off output into a discarded value, which the
    // is_object check in BM_SdkClient catches.
    return cache[road] = Json::parse(out, nullptr, false);
}

void BM_SdkClient(benchmark::State& state, const std::string& road, const std::string& method) {
    for (auto _ : state) {
        const Json times = node_times(road);
        if (!times.is_object() || !times.contains(method))
            return state.SkipWithError(("the SDK client over " + road + " gave no times").c_str());
        // The script's numbers are taken as microseconds, the unit report works in.
        report(state, times[method].get<std::vector<double>>());
    }
}
BENCHMARK_CAPTURE(BM_SdkClient, bridge_ping, std::string("bridge"), std::string("ping"))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, bridge_tools_list, std::string("bridge"), std::string("tools/list"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, http_ping, std::string("http"), std::string("ping"))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, http_tools_list, std::string("http"), std::string("tools/list"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, mcp_remote_ping, std::string("mcp-remote"), std::string("ping"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, mcp_remote_tools_list, std::string("mcp-remote"), std::string("tools/list"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
