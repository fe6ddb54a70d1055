// wrk against the mock server and against nginx serving the same bodies as
// static files, on 127.0.0.1: a 1 KB and a 64 KB canned body, and a body
// generated from a data schema on every request (nginx serves one generated
// copy of it; the floor is a bare one-thread loop that generates the same body
// with the same generator per request and sends the same head). Each
// repetition's requests per second and latency percentiles are the counters,
// with the server's own share: the time it was on its CPU as a share
// of the run (server_busy; well below 1 means the client, not the server, set
// the pace) and its CPU time per answer (server_us_per_req). A one-second run
// on this machine moves by up to a third from one second to the next, and
// only ever down (other work taking the core or its caches), so a run is best
// read from its fastest seconds: each repetition is five one-second wrk runs
// back to back and keeps the figures of the fastest. The schema answer and
// its floor are read as pairs: their runs take turns (one of each, five
// times), and each pair gives one repetition of both cases, so that both are
// read in the same seconds and a change of the machine's pace between
// repetitions meets them alike. Each case has five repetitions, those of all cases in a random order, and the summary takes the
// medians; every server and path is warmed up by one run before the first.
//
// Every server answers on one thread pinned to the first CPU the process may
// use (nginx with one worker), and wrk runs on the others, so each server gets
// the same core and wrk never competes with it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>

#include "mock_server/curl.hpp"
#include "mock_server/mock_server.hpp"
#include "support/interleaved_runs.hpp"

namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;

namespace {

constexpr const char* kDuration = "1s";
constexpr const char* kWarmUp = "1s";
constexpr int kRunsPerRepetition = 5;
constexpr int kRepetitions = 5;
constexpr const char* kConnections = "16";
constexpr const char* kThreads = "2";

const Json kSchemas = Json::parse(R"({"items":[{"id":"order","nodes":[
    {"name":"id","type":"integer"},{"name":"customerName"},{"name":"email"},{"name":"city"},
    {"name":"items","type":"array","minItems":5,"children":[
        {"name":"sku","value":"sku-{{randomInt}}"},{"name":"price","type":"number"},{"name":"qty","type":"integer"}]}]}]})");

// The CPUs of the process: the first serves, the rest drive wrk (all of them
// when there is only one).
struct Cpus {
    cpu_set_t all{}, server{}, client{};
    Cpus() {
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&server);
        CPU_ZERO(&client);
        bool first = true;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &all)) continue;
            if (first) CPU_SET(c, &server); else CPU_SET(c, &client);
            first = false;
        }
        if (CPU_COUNT(&client) == 0) client = all;
    }
};
const Cpus kCpus;

// Runs `start` with the calling thread pinned to the server CPU, so threads it
// starts inherit that CPU.
template <class F>
auto on_server_cpu(F&& start) {
    sched_setaffinity(0, sizeof kCpus.server, &kCpus.server);
    auto result = start();
    sched_setaffinity(0, sizeof kCpus.all, &kCpus.all);
    return result;
}

// The mock server's fixed headers, also sent by nginx and the floor.
constexpr const char* kFixedHeaders[][2] = {
    {"Server", "Quorvy Mock Server/1.1.9"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "*"},
    {"Cache-Control", "no-store"}};

// The least a schema answer takes: one epoll thread that reads whole request
// heads and answers each with a freshly generated body and the same headers.
class FloorServer {
public:
    explicit FloorServer(const quorvy::mock_server::SchemasDataset& schemas) : schemas_(schemas) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 1024) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("floor server: bind failed");
        port = ntohs(at.sin_port);
        epoll_ = ::epoll_create1(0);
        epoll_event ev{EPOLLIN, {.fd = listen_}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
        thread_ = on_server_cpu([this] { return std::thread([this] { loop(); }); });
    }
    ~FloorServer() {
        stop_ = true;
        thread_.join();
        for (auto& [fd, _] : inbox_) ::close(fd);
        ::close(epoll_);
        ::close(listen_);
    }
    int port = 0;
    std::atomic<pid_t> tid{0};

private:
    void loop() {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        epoll_event events[64];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_) {
                    for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        epoll_event ev{EPOLLIN, {.fd = c}};
                        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
                        inbox_[c];
                    }
                } else if (!serve(fd)) {
                    ::close(fd);
                    inbox_.erase(fd);
                }
            }
        }
    }

    bool serve(int fd) {
        std::string& in = inbox_[fd];
        char buf[16384];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        in.append(buf, static_cast<std::size_t>(got));
        if (in.size() > 64 * 1024) return false;
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
            in.erase(0, end + 4);
            const std::string body = quorvy::mock_server::schema_mock::generate_for_schema_id("order", schemas_);
            head_.assign("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
            for (const auto& [name, value] : kFixedHeaders) head_.append(name).append(": ").append(value).append("\r\n");
            // The date is formatted again only when the second changes, as the mock server does.
            if (const std::time_t now = std::time(nullptr); now != dated_) {
                std::tm tm{};
                gmtime_r(&now, &tm);
                std::strftime(date_, sizeof date_, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
                dated_ = now;
            }
            head_.append(date_).append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
            iovec parts[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
            const std::size_t total = head_.size() + body.size();
            std::size_t sent = 0;
            while (sent < total) {
                const ssize_t n = ::writev(fd, parts, 2);
                if (n < 0 && errno == EAGAIN) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                    continue;
                }
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
                std::size_t skip = static_cast<std::size_t>(n);
                for (auto& part : parts) {
                    const std::size_t take = std::min(skip, part.iov_len);
                    part.iov_base = static_cast<char*>(part.iov_base) + take;
                    part.iov_len -= take;
                    skip -= take;
                }
            }
        }
        return true;
    }

    const quorvy::mock_server::SchemasDataset& schemas_;
    int listen_ = -1, epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::unordered_map<int, std::string> inbox_;
    std::string head_;
    std::time_t dated_ = -1;
    char date_[64] = {};
    std::thread thread_;
};

std::string body_of(std::size_t size) {
    std::string body = "{\"data\":\"";
    while (body.size() + 2 < size) body += static_cast<char>('a' + body.size() % 26);
    return body + "\"}";
}

struct Peers {
    fs::path dir;
    int nginx_port = 0;
    int mock_port = 0;
    pid_t nginx = -1;
    quorvy::mock_server::SchemasDataset schemas;
    std::optional<FloorServer> floor;
    quorvy::common::Guarded<quorvy::mock_server::MockServerState> state{quorvy::mock_server::init_state()};

    Peers() {
        char tmpl[] = "/tmp/quorvy-bench-mock-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "www" / "mock" / "c");
        fs::create_directories(dir / "tmp");
        const std::string small = body_of(1024), large = body_of(64 * 1024);
        std::ofstream(dir / "www" / "mock" / "c" / "small") << small;
        std::ofstream(dir / "www" / "mock" / "c" / "large") << large;
        schemas = *quorvy::common::read_json<quorvy::mock_server::SchemasDataset>(kSchemas);
        std::ofstream(dir / "www" / "mock" / "c" / "order")
            << quorvy::mock_server::schema_mock::generate_for_schema_id("order", schemas);

        nginx_port = quorvy::testing::free_port();
        std::ofstream conf(dir / "nginx.conf");
        if (::geteuid() == 0) conf << "user root;\n";
        conf << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
             << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << (dir / "tmp").string() << ";\n  default_type application/json;\n"
             << "  server { listen 127.0.0.1:" << nginx_port << "; root " << (dir / "www").string()
             << ";";
        for (const auto& [name, value] : kFixedHeaders)
            if (std::string_view(name) != "Server") conf << " add_header " << name << " \"" << value << "\";";
        conf << " }\n}\n";
        conf.close();
        // Prepared before the fork: the child of a threaded process must not allocate.
        const std::string error_log = (dir / "error.log").string(), config = (dir / "nginx.conf").string();
        nginx = ::fork();
        if (nginx == 0) {
            sched_setaffinity(0, sizeof kCpus.server, &kCpus.server);
            ::execlp("nginx", "nginx", "-e", error_log.c_str(), "-p", dir.c_str(), "-c", config.c_str(), "-g",
                     "daemon off;", nullptr);
            ::_exit(127);
        }

        Json routes = Json::array();
        auto route = [&](const char* path, Json example) {
            routes.push_back({{"collectionId", "c"}, {"method", "GET"}, {"path", path},
                              {"examples", Json::array({std::move(example)})}});
        };
        route("/small", {{"id", "s"}, {"body", small}});
        route("/large", {{"id", "l"}, {"body", large}});
        route("/order", {{"id", "o"}, {"sourceType", "schema"}, {"schemaId", "order"}});
        auto dataset = quorvy::common::read_json<quorvy::mock_server::MockDataset>(
            Json{{"routes", routes}, {"schemas", kSchemas}});
        if (!dataset) throw std::runtime_error(dataset.error());
        auto started = on_server_cpu([&] {
            return quorvy::mock_server::start(state, std::move(*dataset),
                                              static_cast<std::uint16_t>(quorvy::testing::free_port()));
        });
        if (!started) throw std::runtime_error(started.error());
        mock_port = (*started)["port"].get<int>();
        floor.emplace(schemas);
        for (int i = 0; i < 100; ++i) {
            try {
                if (quorvy::testing::curl({"http://127.0.0.1:" + std::to_string(nginx_port) + "/mock/c/small"}).status == 200)
                    return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not start");
    }

    ~Peers() {
        (void)quorvy::mock_server::stop(state);
        floor.reset();
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Peers* peers = nullptr;

double to_ms(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    return v;
}

// wrk's report of one run against the URL, run on the client CPUs; empty when it could not run.
std::string wrk(const std::string& url, const char* duration) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof kCpus.client, &kCpus.client);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("wrk", "wrk", "-t", kThreads, "-c", kConnections, "-d", duration, "--latency", url.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

std::string url_of(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// The time a thread of this process (or a one-thread process) has been on a CPU, in ns; 0 when unknown.
std::uint64_t cpu_ns(pid_t tid) {
    const std::string own = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    std::ifstream in(fs::exists(own) ? own : "/proc/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// The serving thread of each server.
pid_t mock_thread() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "mock-server") return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}
pid_t nginx_worker() {
    const std::string master = std::to_string(peers->nginx);
    pid_t worker = 0;
    std::ifstream("/proc/" + master + "/task/" + master + "/children") >> worker;
    return worker;
}

// One wrk run's figures, with the server's CPU time over it.
struct Run {
    double rate = 0, p50_ms = -1, p99_ms = -1, busy = -1, us_per_req = -1;
    std::string error;
};

Run one_run(const std::string& url, pid_t server) {
    Run run;
    const std::uint64_t cpu_before = cpu_ns(server);
    const std::string text = wrk(url, kDuration);
    const std::uint64_t cpu_after = cpu_ns(server);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        run.error = "wrk gave no rate: " + text;
        return run;
    }
    run.rate = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s)\b)"))) run.p50_ms = to_ms(m[1], m[2]);
    if (std::regex_search(text, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s)\b)"))) run.p99_ms = to_ms(m[1], m[2]);
    if (std::regex_search(text, m, std::regex(R"((\d+) requests in ([0-9.]+)(us|ms|s)\b)")) && server > 0 &&
        cpu_before > 0) {
        const double requests = std::stod(m[1]), run_ms = to_ms(m[2], m[3]);
        const double cpu_ms = static_cast<double>(cpu_after - cpu_before) / 1e6;
        if (run_ms > 0) run.busy = cpu_ms / run_ms;
        if (requests > 0) run.us_per_req = cpu_ms * 1000 / requests;
    }
    if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
        run.error = "non-2xx answers: " + std::string(m[1]);
    return run;
}

// A server and path to measure.
struct Target {
    int port = 0;
    std::string path;
    pid_t server = 0;
};

void report(benchmark::State& state, const Run& best) {
    state.counters["req/s"] = best.rate;
    if (best.p50_ms >= 0) state.counters["p50_ms"] = best.p50_ms;
    if (best.p99_ms >= 0) state.counters["p99_ms"] = best.p99_ms;
    if (best.busy >= 0) state.counters["server_busy"] = best.busy;
    if (best.us_per_req >= 0) state.counters["server_us_per_req"] = best.us_per_req;
}

// One repetition: kRunsPerRepetition wrk runs, the fastest kept.
void run_wrk(benchmark::State& state, const Target& target) {
    const std::string url = url_of(target.port, target.path);
    for (auto _ : state) {
        Run best;
        for (int i = 0; i < kRunsPerRepetition; ++i) {
            Run run = one_run(url, target.server);
            if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
            if (run.rate > best.rate) best = run;
        }
        report(state, best);
    }
}

// Two cases read as pairs: a repetition of either, when no figure of it is
// waiting, measures both in turns (a run of one, a run of the other,
// kRunsPerRepetition times) and keeps the other's fastest run for the other
// case's next repetition. Both figures of a pair come from the same seconds,
// so a change of the machine's pace between repetitions meets both alike.
class Pairing {
public:
    void run(benchmark::State& state, int side, const Target& mine, const Target& other) {
        for (auto _ : state) {
            if (!waiting_[side].empty()) {
                report(state, waiting_[side].front());
                waiting_[side].erase(waiting_[side].begin());
                continue;
            }
            Run best[2];
            for (int i = 0; i < kRunsPerRepetition; ++i) {
                for (int who : {side, 1 - side}) {
                    const Target& t = who == side ? mine : other;
                    Run run = one_run(url_of(t.port, t.path), t.server);
                    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
                    if (run.rate > best[who].rate) best[who] = run;
                }
            }
            report(state, best[side]);
            waiting_[1 - side].push_back(best[1 - side]);
        }
    }

private:
    std::vector<Run> waiting_[2];
};
Pairing schema_pairs;

Target mock(const char* path) { return {peers->mock_port, path, mock_thread()}; }
Target nginx(const char* path) { return {peers->nginx_port, path, nginx_worker()}; }
Target floor_of_schema() { return {peers->floor->port, "/mock/c/order", peers->floor->tid}; }

void BM_Mock_1KB(benchmark::State& s) { run_wrk(s, mock("/mock/c/small")); }
void BM_Nginx_1KB(benchmark::State& s) { run_wrk(s, nginx("/mock/c/small")); }
void BM_Mock_64KB(benchmark::State& s) { run_wrk(s, mock("/mock/c/large")); }
void BM_Nginx_64KB(benchmark::State& s) { run_wrk(s, nginx("/mock/c/large")); }
void BM_Nginx_SchemaCopy(benchmark::State& s) { run_wrk(s, nginx("/mock/c/order")); }
// The schema answer and its floor, read as pairs.
void BM_Mock_SchemaGenerated(benchmark::State& s) {
    schema_pairs.run(s, 0, mock("/mock/c/order"), floor_of_schema());
}
void BM_Mock_SchemaGenerated_Floor(benchmark::State& s) {
    schema_pairs.run(s, 1, floor_of_schema(), mock("/mock/c/order"));
}

}  // namespace

BENCHMARK(BM_Mock_1KB)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_1KB)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mock_64KB)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_64KB)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mock_SchemaGenerated)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_SchemaCopy)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mock_SchemaGenerated_Floor)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    Peers p;
    peers = &p;
    // Every server and path once before the measured runs: connections,
    // allocator and caches as they are in the runs that follow.
    for (const int port : {p.mock_port, p.nginx_port, p.floor->port})
        for (const char* path : {"/mock/c/small", "/mock/c/large", "/mock/c/order"})
            if (port != p.floor->port || std::string_view(path) == "/mock/c/order") (void)wrk(url_of(port, path), kWarmUp);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peers = nullptr;
    return 0;
}
