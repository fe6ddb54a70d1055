// wrk against the mock server and against nginx serving the same bodies as
// static files, on 127.0.0.1: a 1 KB and a 64 KB canned body, and a body
// generated from a data schema on every request (nginx serves one generated
// copy of it). Each benchmark is one wrk run; its requests per second and
// latency percentiles are the counters.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "mock_server/curl.hpp"
#include "mock_server/mock_server.hpp"

namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;

namespace {

constexpr const char* kDuration = "3s";
constexpr const char* kConnections = "16";
constexpr const char* kThreads = "2";

const Json kSchemas = Json::parse(R"({"items":[{"id":"order","nodes":[
    {"name":"id","type":"integer"},{"name":"customerName"},{"name":"email"},{"name":"city"},
    {"name":"items","type":"array","minItems":5,"children":[
        {"name":"sku","value":"sku-{{randomInt}}"},{"name":"price","type":"number"},{"name":"qty","type":"integer"}]}]}]})");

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
    quorvy::common::Guarded<quorvy::mock_server::MockServerState> state{quorvy::mock_server::init_state()};

    Peers() {
        char tmpl[] = "/tmp/quorvy-bench-mock-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "www" / "mock" / "c");
        fs::create_directories(dir / "tmp");
        const std::string small = body_of(1024), large = body_of(64 * 1024);
        std::ofstream(dir / "www" / "mock" / "c" / "small") << small;
        std::ofstream(dir / "www" / "mock" / "c" / "large") << large;
        quorvy::mock_server::SchemasDataset schemas =
            *quorvy::common::read_json<quorvy::mock_server::SchemasDataset>(kSchemas);
        std::ofstream(dir / "www" / "mock" / "c" / "order")
            << quorvy::mock_server::schema_mock::generate_for_schema_id("order", schemas);

        nginx_port = quorvy::testing::free_port();
        std::ofstream conf(dir / "nginx.conf");
        if (::geteuid() == 0) conf << "user root;\n";
        conf << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
             << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << (dir / "tmp").string() << ";\n  default_type application/json;\n"
             << "  server { listen 127.0.0.1:" << nginx_port << "; root " << (dir / "www").string()
             << "; add_header Cache-Control no-store; }\n}\n";
        conf.close();
        nginx = ::fork();
        if (nginx == 0) {
            ::execlp("nginx", "nginx", "-e", (dir / "error.log").c_str(), "-p", dir.c_str(), "-c",
                     (dir / "nginx.conf").c_str(), "-g", "daemon off;", nullptr);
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
        auto started = quorvy::mock_server::start(state, std::move(*dataset),
                                                  static_cast<std::uint16_t>(quorvy::testing::free_port()));
        if (!started) throw std::runtime_error(started.error());
        mock_port = (*started)["port"].get<int>();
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

void run_wrk(benchmark::State& state, int port, const std::string& path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) return state.SkipWithError("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("wrk", "wrk", "-t", kThreads, "-c", kConnections, "-d", kDuration, "--latency", url.c_str(), nullptr);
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

void BM_Mock_1KB(benchmark::State& s) { run_wrk(s, peers->mock_port, "/mock/c/small"); }
void BM_Nginx_1KB(benchmark::State& s) { run_wrk(s, peers->nginx_port, "/mock/c/small"); }
void BM_Mock_64KB(benchmark::State& s) { run_wrk(s, peers->mock_port, "/mock/c/large"); }
void BM_Nginx_64KB(benchmark::State& s) { run_wrk(s, peers->nginx_port, "/mock/c/large"); }
void BM_Mock_SchemaGenerated(benchmark::State& s) { run_wrk(s, peers->mock_port, "/mock/c/order"); }
void BM_Nginx_SchemaCopy(benchmark::State& s) { run_wrk(s, peers->nginx_port, "/mock/c/order"); }

}  // namespace

BENCHMARK(BM_Mock_1KB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_1KB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mock_64KB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_64KB)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mock_SchemaGenerated)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx_SchemaCopy)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Peers p;
    peers = &p;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peers = nullptr;
    return 0;
}
