// The MCP client's handshake (initialize and a 100-tool listing) and echo
// round trips, over stdio and streamable HTTP, beside the MCP TypeScript SDK's
// client doing the same, in one run. Handshakes run against an SDK peer with
// 100 tools, calls against the reference server. Rows report p50_us and p99_us.
// Node's start-up, most of a stdio handshake, moves far with the machine's
// state, so each case runs three times (the stdio calls, whose wake-ups move
// most, five), the runs of all cases in a random order, and the ratios are of
// the medians.
//   build/bench/bench/mcp_client/bench_mcp_client
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "mcp_client/peer.hpp"
#include "support/interleaved_runs.hpp"

namespace mc = quorvy::mcp_client;
using mc::Json;

namespace {

constexpr int kHandshakes = 30;
constexpr int kCalls = 2000;

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return state.SkipWithError("no rounds measured");
    double sum = 0;
    for (double u : us) sum += u;
    state.SetIterationTime(sum / static_cast<double>(us.size()) / 1e6);
    std::ranges::sort(us);
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

mc::test::HttpPeer& hundred_http() {
    static mc::test::HttpPeer peer({mc::test::peer_script("sdk_peer.mjs"), "hundred", "http"});
    return peer;
}
mc::test::HttpPeer& everything_http() {
    static mc::test::HttpPeer peer({mc::test::peer_script("everything_http.mjs")});
    return peer;
}

mc::ServerConfig config(const std::string& road, const std::string& server) {
    if (road == "stdio") {
        if (server == "hundred") return mc::test::stdio_config("bench", {mc::test::peer_script("sdk_peer.mjs"), "hundred"});
        return mc::test::stdio_config("bench", {mc::test::everything_script(), "stdio"});
    }
    return mc::test::http_config("bench", (server == "hundred" ? hundred_http() : everything_http()).url());
}

void BM_Handshake(benchmark::State& state, const std::string& road) {
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kHandshakes; ++i) {
            auto server = config(road, "hundred");
            const auto start = std::chrono::steady_clock::now();
            auto connected = mc::connect(std::move(server), mc::test::literal_pairs);
            us.push_back(since_us(start));
            if (!connected || (*connected)["tools"].size() != 100) return state.SkipWithError("handshake failed");
            mc::sessions::remove("bench");
        }
    }
    report(state, std::move(us));
}

void BM_Call(benchmark::State& state, const std::string& road) {
    if (!mc::connect(config(road, "everything"), mc::test::literal_pairs)) return state.SkipWithError("connect failed");
    for (int i = 0; i < 20; ++i) (void)mc::call_tool("bench", "echo", Json{{"message", "warm"}});
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto r = mc::call_tool("bench", "echo", Json{{"message", "round " + std::to_string(i)}});
            us.push_back(since_us(start));
            if (!r) return state.SkipWithError(r.error().c_str());
        }
    }
    mc::sessions::remove("bench");
    report(state, std::move(us));
}

// The SDK client's rounds, measured by the script itself.
void BM_SdkClient(benchmark::State& state, const std::string& what, const std::string& road) {
    const bool handshake = what.starts_with("handshake");
    const std::string server = handshake ? "hundred" : "everything";
    std::string target;
    if (road == "http") {
        target = "'" + (server == "hundred" ? hundred_http() : everything_http()).url() + "'";
    } else {
        target = std::string("'") + mc::test::node() + "' '" +
                 (server == "hundred" ? mc::test::peer_script("sdk_peer.mjs") + "' hundred"
                                      : mc::test::everything_script() + "' stdio");
    }
    const std::string command = std::string("QUORVY_NODE_MODULES='" QUORVY_SOURCE_DIR_TESTS "/node_modules' timeout 300 '") + mc::test::node() + "' '" QUORVY_BENCH_DIR
                                "/sdk_client.mjs' " + what + " " + road + " " +
                                std::to_string(handshake ? kHandshakes : kCalls) + " " + target +
                                " 2>/dev/null";
    for (auto _ : state) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
            ::pclose(pipe);
        }
        auto parsed = quorvy::common::parse_json(out);
        if (!parsed || !(*parsed)["us"].is_array()) return state.SkipWithError("the SDK client gave no times");
        report(state, (*parsed)["us"].get<std::vector<double>>());
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Handshake, stdio_quorvy, "stdio")->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SdkClient, handshake_stdio_sdk, "handshake", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
// The floor of a stdio handshake: the program inherits the whole environment
// (NODE_EXTRA_CA_CERTS, where set, makes node load a certificate bundle at start) and
// its error output is read, as ours must; the SDK row passes six variables.
BENCHMARK_CAPTURE(BM_SdkClient, handshake_stdio_sdk_whole_env_Floor, "handshake-whole-env", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handshake, http_quorvy, "http")->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SdkClient, handshake_http_sdk, "handshake", "http")
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Call, stdio_quorvy, "stdio")->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, call_stdio_sdk, "call", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Call, http_quorvy, "http")->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, call_http_sdk, "call", "http")
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);

namespace {

// Keeps each row's time per run for the ratio lines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, std::vector<double>> runs_of;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                runs_of[r.run_name.str()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) {
        auto v = runs_of[name];
        if (v.empty()) return 0;
        std::ranges::sort(v);
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    void ratio(const std::string& a, const std::string& b) {
        const double ma = median(a), mb = median(b);
        if (ma > 0 && mb > 0) std::printf("ratio %s / %s = %.2f\n", a.c_str(), b.c_str(), ma / mb);
    }
};

}  // namespace

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string ours = "BM_Handshake/stdio_quorvy/iterations:1/repeats:3/manual_time";
    reporter.ratio(ours, "BM_SdkClient/handshake_stdio_sdk/iterations:1/repeats:3/manual_time");
    reporter.ratio(ours, "BM_SdkClient/handshake_stdio_sdk_whole_env_Floor/iterations:1/repeats:3/manual_time");
    benchmark::Shutdown();
    return 0;
}
