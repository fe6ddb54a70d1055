#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "http_request/peers.hpp"
#include "http_stream/http_stream.hpp"
#include "sse_stream/sse_stream.hpp"
#include "support/headless_app.hpp"
#include "ws_client/ws_client.hpp"

using namespace quorvy;
namespace qt = quorvy::testing;
namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    return src ? fs::path(src) : fs::path(QUORVY_SOURCE_DIR_DEFAULT);
}

struct Servers {
    fs::path dir;
    int sse = 0, ws = 0;
    qt::Process sse_server, ws_server;
    Servers() {
        char tmpl[] = "/tmp/quorvy-bench-stream-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const fs::path peers = source_dir() / "tests" / "peers";
        std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str());
        sse = qt::free_port();
        ws = qt::free_port();
        sse_server.start({"/usr/bin/python3", (peers / "sse_server.py").string(), std::to_string(sse)}, dir / "sse.log");
        ws_server.start({"/usr/bin/python3", (peers / "ws_server.py").string(), std::to_string(ws),
                         std::to_string(qt::free_port()), std::to_string(qt::free_port()), dir.string()},
                        dir / "ws.log");
        qt::wait_for_port(sse, "sse_server.py");
        qt::wait_for_port(ws, "ws_server.py");
    }
    ~Servers() {
        sse_server.stop();
        ws_server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Servers& servers() {
    static Servers s;
    return s;
}
qt::HeadlessApp& app() {
    static qt::HeadlessApp a;
    return a;
}

class Sink final : public http_request::ResponseSink {
public:
    std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
    std::expected<void, std::string> on_data(std::string_view) override { return {}; }
};

constexpr int kEvents = 2000;

// Every "data:" line of a burst as its own event, from the request to the done event.
void BM_AiStreamBurst(benchmark::State& state) {
    auto& a = app().app();
    const std::string url = "http://127.0.0.1:" + std::to_string(servers().sse) + "/burst?n=" + std::to_string(kEvents);
    int round = 0;
    for (auto _ : state) {
        const std::string id = "b" + std::to_string(round++);
        std::mutex m;
        std::condition_variable cv;
        int chunks = 0;
        bool done = false;
        auto l1 = a.listen("ai-stream-chunk-" + id, [&](const auto&) {
            std::lock_guard lock(m);
            ++chunks;
        });
        auto l2 = a.listen("ai-stream-done-" + id, [&](const auto&) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        auto client = http_request::Client::build(sse_stream::key_stream_client({}, url, false));
        Sink sink;
        auto r = http_stream::send_streamed(a, std::move(*client), {"GET", url, {}, std::nullopt}, sink, std::nullopt,
                                            {}, sse_stream::ai_stream_starter(a, id));
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        a.unlisten(l1);
        a.unlisten(l2);
        if (!r || chunks != kEvents) state.SkipWithError("stream incomplete");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AiStreamBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlNBurst(benchmark::State& state) {
    const std::string cmd = "curl -sN -o /dev/null 'http://127.0.0.1:" + std::to_string(servers().sse) +
                            "/burst?n=" + std::to_string(kEvents) + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CurlNBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRoundTrips = 500;

void BM_WsEchoRoundTrips(benchmark::State& state) {
    auto& a = app().app();
    const std::string id = "bench";
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    bool open = false;
    auto lo = a.listen("ws-open-" + id, [&](const auto&) {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    });
    auto lm = a.listen("ws-message-" + id, [&](const auto&) {
        std::lock_guard lock(m);
        ++received;
        cv.notify_all();
    });
    ws_client::ws_connect(&a, id, "ws://127.0.0.1:" + std::to_string(servers().ws) + "/echo", std::nullopt,
                          std::nullopt);
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            const int before = received;
            ws_client::ws_send(id, "ping");
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return received > before; });
        }
    }
    ws_client::ws_close(id);
    a.unlisten(lo);
    a.unlisten(lm);
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_WsEchoRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonWsEchoRoundTrips(benchmark::State& state) {
    const std::string cmd = "/usr/bin/python3 " + (source_dir() / "bench/http_stream/ws_echo_client.py").string() +
                            " ws://127.0.0.1:" + std::to_string(servers().ws) + "/echo " + std::to_string(kRoundTrips);
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = 0;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python client failed");
        if (p) ::pclose(p);
        state.SetIterationTime(seconds);  // the round trips only, without interpreter start-up
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_PythonWsEchoRoundTrips)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
