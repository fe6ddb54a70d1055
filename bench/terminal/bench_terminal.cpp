// `cat` of a 100 MB text file through a terminal session (pseudo-terminal,
// output reader, UTF-8 carry, terminal-output events) beside the same `cat`
// under `script -q /dev/null`, which copies the pseudo-terminal's output to
// its own standard output, and two floors: the bare `cat` on a
// pseudo-terminal, and the same as a launch must run it. The kernel's pty
// work moves a single run far (one run of the bare floor takes anywhere from
// 1 to 2.3 s), so each case runs seven times, the runs of all cases in a random
// order, and the ratios at the end are of the medians.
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
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "support/interleaved_runs.hpp"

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

// Reads the master side 4096 bytes at a time and drops them, on a thread of
// its own as a session's output reader runs. Read on the thread that forked
// instead, the same output took about 15% less time on the test machine: the
// floors keep the thread the session must have.
void drain_on_reader_thread(int master) {
    std::thread reader([master] {
        char buffer[4096];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    });
    reader.join();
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
        drain_on_reader_thread(master);
        ::close(master);
        ::waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// A launched program named without a path also costs two start-ups of the
// user's login shell: one asked where `cat` is, one that replaces itself with
// it. The least a launch may do: that probe read to its end, then the same
// `cat` through the login shell on a pseudo-terminal, read 4096 bytes at a
// time and dropped. Everything is prepared before the forks.
void BM_LaunchedPtyRead4096_Floor(benchmark::State& state) {
    const auto& in = input();
    const char* shell_env = std::getenv("SHELL");
    const std::string shell = shell_env && *shell_env ? shell_env : "/bin/sh";
    const char* home = std::getenv("HOME");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view pair = *e;
        if (!pair.starts_with("TERM=") && !pair.starts_with("COLORTERM=") && !pair.starts_with("TERM_PROGRAM="))
            env_text.emplace_back(pair);
    }
    for (const char* pair : {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Quorvy"})
        env_text.emplace_back(pair);
    auto blank = [](const char* name) {
        const char* v = std::getenv(name);
        return !v || std::string_view(v).find_first_not_of(" \t\n\r") == std::string_view::npos;
    };
    if (blank("LC_ALL") && blank("LC_CTYPE") && blank("LANG")) env_text.emplace_back("LANG=en_US.UTF-8");
    std::vector<char*> envp;
    for (auto& pair : env_text) envp.push_back(pair.data());
    envp.push_back(nullptr);
    const std::string file = in.file.string();

    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
        const pid_t probe = ::fork();
        if (probe == 0) {
            ::setsid();
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(out[1], 1);
            ::dup2(null_fd, 2);
            ::execl(shell.c_str(), shell.c_str(), "-l", "-i", "-c", "command -v -- \"$1\"", "quorvy", "cat",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(probe, nullptr, 0);
        while (answer.ends_with('\n') || answer.ends_with('\r')) answer.pop_back();
        const std::string path = answer.substr(answer.rfind('\n') + 1);
        if (!path.starts_with('/')) return state.SkipWithError("the login shell did not find cat");

        winsize size{24, 80, 0, 0};
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            if (home && ::chdir(home) != 0) ::_exit(126);
            const char* argv[] = {shell.c_str(), "-l", "-i", "-c", "exec \"$@\"", "quorvy", path.c_str(),
                                  file.c_str(), nullptr};
            ::execve(shell.c_str(), const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        if (pid < 0) return state.SkipWithError("forkpty failed");
        drain_on_reader_thread(master);
        ::close(master);
        ::waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_TerminalSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);
BENCHMARK(BM_ScriptCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);
BENCHMARK(BM_PtyRead4096_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);
BENCHMARK(BM_LaunchedPtyRead4096_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the log keeps what a terminal would show without colour codes.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // A run's own time, or the median once repetitions are aggregated (reported after the runs).
        for (const auto& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || median))
                g_seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ours = 0, theirs = 0, floor = 0, launched = 0;
    for (const auto& [name, t] : g_seconds) {
        if (name == "BM_TerminalSession") ours = t;
        if (name == "BM_ScriptCommand") theirs = t;
        if (name == "BM_PtyRead4096_Floor") floor = t;
        if (name == "BM_LaunchedPtyRead4096_Floor") launched = t;
    }
    if (ours > 0 && theirs > 0) std::printf("ratio BM_TerminalSession / BM_ScriptCommand = %.2f\n", ours / theirs);
    if (ours > 0 && floor > 0) std::printf("ratio BM_TerminalSession / BM_PtyRead4096_Floor = %.2f\n", ours / floor);
    if (ours > 0 && launched > 0)
        std::printf("ratio BM_TerminalSession / BM_LaunchedPtyRead4096_Floor = %.2f\n", ours / launched);
    if (launched > 0 && theirs > 0)
        std::printf("ratio BM_LaunchedPtyRead4096_Floor / BM_ScriptCommand = %.2f\n", launched / theirs);
    benchmark::Shutdown();
    return 0;
}
