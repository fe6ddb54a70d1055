// `cat` of a 100 MB text file through a terminal session (pseudo-terminal,
// output reader, UTF-8 carry, terminal-output events) beside the same `cat`
// under `script -q /dev/null`, which copies the pseudo-terminal's output to
// its own standard output. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

namespace fs = std::filesystem;
using quorvy::common::json::Json;

namespace {

constexpr std::size_t kBytes = 100u * 1000 * 1000;

struct Input {
    fs::path dir, file;
    Input() {
        char tmpl[] = "/tmp/quorvy-bench-terminal-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir / "input.txt";
        // Lines of printable ASCII with some multi-byte characters.
        std::mt19937 rng(7);
        std::string line, all;
        all.reserve(kBytes);
        while (all.size() < kBytes) {
            line.clear();
            for (int i = 0; i < 78; ++i) line.push_back(static_cast<char>('!' + rng() % 90));
            line += "\xC3\xA9\xE2\x82\xAC\n";
            all += line;
        }
        all.resize(kBytes - 1);
        all.push_back('\n');
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(all.data(), 1, all.size(), f);
        std::fclose(f);
    }
    ~Input() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Input& input() {
    static Input in;
    return in;
}

// The application on the headless backend with an event sink that only counts.
struct App {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t bytes = 0;
    bool exited = false;
    std::unique_ptr<quorvy::framework::App> app;
    quorvy::framework::headless::HeadlessBackend* backend = nullptr;
    std::thread loop;

    App() {
        auto b = std::make_unique<quorvy::framework::headless::HeadlessBackend>(
            [this](const std::string& name, const Json& payload) {
                std::lock_guard lock(mutex);
                if (name == "terminal-output") bytes += payload["data"].get_ref<const std::string&>().size();
                if (name == "terminal-exit") {
                    exited = true;
                    cv.notify_all();
                }
            });
        backend = b.get();
        auto built = quorvy::lib::make_builder({}).build(
            quorvy::lib::generate_context(quorvy::lib::embedded_assets()), std::move(b));
        if (!built) throw std::runtime_error(built.error());
        app = std::move(*built);
        loop = std::thread([this] { app->run(quorvy::lib::handle_run_event); });
        backend->wait_ready();
    }
    ~App() {
        app->exit(0);
        loop.join();
    }
    std::size_t run_cat(const fs::path& file) {
        {
            std::lock_guard lock(mutex);
            bytes = 0;
            exited = false;
        }
        Json args = {{"launch", {{"program", "cat"}, {"args", Json::array({file.string()})}}}};
        auto answer = backend->invoke(*app, "terminal_create", args).get();
        if (!answer.ok) throw std::runtime_error(answer.value.dump());
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return exited; });
        return bytes;
    }
};

std::map<std::string, double> g_seconds;

void BM_TerminalSession(benchmark::State& state) {
    static App app;
    const auto& in = input();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = app.run_cat(in.file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_ScriptCommand(benchmark::State& state) {
    const auto& in = input();
    const std::string command = "cat " + in.file.string();
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::execlp("script", "script", "-q", "-c", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("script failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The least a session may do: the same `cat` on a pseudo-terminal, its output
// read 4096 bytes at a time as a session's reader must, and dropped.
void BM_PtyRead4096_Floor(benchmark::State& state) {
    const auto& in = input();
    for (auto _ : state) {
        winsize size{24, 80, 0, 0};
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            ::execlp("cat", "cat", in.file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return state.SkipWithError("forkpty failed");
        char buffer[4096];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
        ::close(master);
        ::waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_TerminalSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScriptCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PtyRead4096_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred) g_seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ours = 0, theirs = 0, floor = 0;
    for (const auto& [name, t] : g_seconds) {
        if (name.starts_with("BM_TerminalSession")) ours = t;
        if (name.starts_with("BM_ScriptCommand")) theirs = t;
        if (name.starts_with("BM_PtyRead4096_Floor")) floor = t;
    }
    if (ours > 0 && theirs > 0) std::printf("terminal session / script: %.2fx the time\n", ours / theirs);
    if (ours > 0 && floor > 0) std::printf("ratio BM_TerminalSession / BM_PtyRead4096_Floor = %.2f\n", ours / floor);
    benchmark::Shutdown();
    return 0;
}
