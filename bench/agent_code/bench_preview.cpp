// The preview server beside `python3 -m http.server` serving the same folder,
// both driven by wrk over loopback for a 100 KB file: requests per second and
// latency. Each benchmark is one wrk run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_code/files/preview.hpp"
#include "agent_code/temp_tree.hpp"

namespace fs = std::filesystem;

namespace {

// Kept as strings because they are pasted into the wrk command line.
constexpr const char* kDuration = "3s";
constexpr const char* kConnections = "8";
constexpr const char* kThreads = "2";

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which. The socket
// is closed again so that the Python server can bind the number.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Both servers over one folder. Python is stopped in the destructor's body, and the members then
// go in reverse order, so the tree, declared first, is removed after the preview server is gone.
struct Peers {
    quorvy::testing::TempTree tree;
    quorvy::agent_code::preview::Preview preview;
    std::string preview_url, python_url;
    pid_t python = -1;

    Peers() {
        // Each line is 30 bytes, so the loop stops after 3,414 lines, at 102,420 bytes.
        std::string body;
        while (body.size() < 100 * 1024) body += "<p>preview benchmark line</p>\n";
        tree.file("site/page.html", body);
        auto url = preview.url_for("bench", tree.root(), "site/page.html");
        if (!url) throw std::runtime_error(url.error());
        preview_url = *url;
        const int port = free_port();
        python_url = "http://127.0.0.1:" + std::to_string(port) + "/site/page.html";
        // The child turns into the Python server. If that fails it leaves through _exit, which
        // runs no destructors or exit handlers of the parent's copied state.
        python = ::fork();
        if (python == 0) {
            if (FILE* quiet = std::fopen("/dev/null", "w")) ::dup2(::fileno(quiet), 2);  // its request log
            ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                     tree.root().c_str(), std::to_string(port).c_str(), nullptr);
            ::_exit(127);
        }
        // Waits for the server by asking for the very page wrk will fetch, so a 200 also proves
        // that the folder and path are right. 100 tries with 50 ms between them give it about five
        // seconds.
        for (int i = 0; i < 100; ++i) {
            if (quorvy::testing::run_output("curl -s -o /dev/null -w '%{http_code}' " + python_url) == "200") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("python3 -m http.server did not start");
    }
    ~Peers() {
        // A process id of 0 or -1 would make kill signal a whole group of processes. The wait
        // afterwards reaps the child.
        if (python > 0) {
            ::kill(python, SIGTERM);
            ::waitpid(python, nullptr, 0);
        }
    }
};

// Benchmark functions take only their state, so main hands them the servers through this pointer.
// It is valid only while main's object lives.
Peers* peers = nullptr;

// wrk picks a unit for each figure: 850us becomes 0.85 and 1.2s becomes 1200, while ms passes
// through unchanged.
double to_ms(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    return v;
}

void run_wrk(benchmark::State& state, const std::string& url) {
    for (auto _ : state) {
        // Standard error is merged in, so that wrk's own message ends up in the skip text when no
        // rate is found.
        const std::string text = quorvy::testing::run_output(std::string("wrk -t ") + kThreads + " -c " +
                                                             kConnections + " -d " + kDuration + " --latency '" +
                                                             url + "' 2>&1");
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
            return state.SkipWithError(("wrk gave no rate: " + text).c_str());
        state.counters["req/s"] = std::stod(m[1]);
        // The leading whitespace in the pattern keeps 50% from matching inside a figure such as
        // 85.50%. A percentile that is not found leaves its counter out.
        for (const char* p : {"50", "99"})
            if (std::regex_search(text, m, std::regex(std::string(R"(\s)") + p + R"(%\s+([0-9.]+)(us|ms|s)\b)")))
                state.counters[std::string("p") + p + "_ms"] = to_ms(m[1], m[2]);
        // wrk prints this line only when there were such answers. A rate made up of error
        // responses is reported as a failure.
        if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
            return state.SkipWithError(("non-2xx answers: " + std::string(m[1])).c_str());
    }
}

void BM_Preview_100KB(benchmark::State& s) { run_wrk(s, peers->preview_url); }
void BM_PythonHttpServer_100KB(benchmark::State& s) { run_wrk(s, peers->python_url); }

}  // namespace

// One iteration is one whole wrk run, so the time column shows little more than its duration. The
// results are in the counters.
BENCHMARK(BM_Preview_100KB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PythonHttpServer_100KB)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Made after the flags are parsed and before any benchmark runs. It is destroyed when main
    // returns, after the pointer has been cleared.
    Peers p;
    peers = &p;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peers = nullptr;
    return 0;
}
