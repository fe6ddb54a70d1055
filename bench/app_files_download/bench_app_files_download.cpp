// download_update of a 200 MB installer (streamed SHA-256, then the embedded
// version read) beside `curl -o` followed by `sha256sum`, against nginx over
// HTTPS on 127.0.0.1. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include <openssl/evp.h>

#include "app_files/app_files.hpp"
#include "http_request/peers.hpp"
#include "lib/run.hpp"
#include "support/headless_app.hpp"

namespace fs = std::filesystem;
namespace files = quorvy::app_files;
using quorvy::testing::Process;

namespace {

// A multiple of 8, so the fill below, which writes eight bytes at a time, covers the whole tail in
// 25,000,000 draws.
constexpr std::size_t kTail = 200u * 1000 * 1000;

// Owns the folder and the nginx process serving it. The constructor returns only once the
// installer is written, its digest is known and the port answers.
struct Server {
    fs::path dir;
    Process nginx;
    int port = 0;
    std::string sha;
    std::size_t size = 0;

    Server() {
        // The environment variable wins over the path compiled in.
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        fs::path peers = fs::path(src ? src : QUORVY_SOURCE_DIR_DEFAULT) / "tests" / "peers";
        // An array and not a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/quorvy-bench-download-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        // A real installer with 200 MB behind its sections, as large installers carry their payload.
        fs::create_directories(dir / "www" / "files");
        std::string body = quorvy::testing::read_text(fs::path(QUORVY_PE_FIXTURES) / "v1_2_3_4.exe");
        if (body.empty()) throw std::runtime_error("no PE fixture at " QUORVY_PE_FIXTURES);
        // The fixed seed gives the same bytes, and so the same digest, on every run, while the
        // data stays practically incompressible.
        std::mt19937_64 rng(11);
        std::string tail(kTail, '\0');
        for (std::size_t i = 0; i + 8 <= tail.size(); i += 8) {
            auto v = rng();
            std::memcpy(&tail[i], &v, 8);
        }
        // Appended behind the executable, whose headers and file offsets stay valid. The size and
        // the digest cover both parts.
        body += tail;
        size = body.size();
        std::FILE* f = std::fopen((dir / "www" / "files" / "Quorvy-Setup.exe").c_str(), "wb");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // n comes back as 32 for SHA-256, which makes sha 64 hex characters long.
        EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
        for (unsigned i = 0; i < n; ++i) {
            char two[3];
            // The padding matters: byte 10 must become "0a", since a lone "a" would shorten the
            // digest and shift the rest.
            std::snprintf(two, sizeof two, "%02x", md[i]);
            sha += two;
        }
        // nginx.sh is given four ports, but only the last is kept, for url().
        int http = quorvy::testing::free_port(), h2 = quorvy::testing::free_port();
        int mtls = quorvy::testing::free_port();
        port = quorvy::testing::free_port();
        nginx.start({"bash", (peers / "nginx.sh").string(), dir.string(), std::to_string(http), std::to_string(h2),
                     std::to_string(mtls), std::to_string(port)},
                    dir / "nginx.out");
        quorvy::testing::wait_for_port(port, "nginx");
    }
    ~Server() {
        // Stopped first, as nginx works out of the folder removed next. The error_code overload
        // keeps a failed removal from throwing out of the destructor.
        nginx.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/files/Quorvy-Setup.exe"; }
    std::string ca() const { return (dir / "ca.pem").string(); }
};

// Benchmarks are plain functions without arguments for these objects, so both reach them here.
// They live in main's frame, and main sets the pointers before any benchmark runs.
Server* server = nullptr;
quorvy::testing::HeadlessApp* shell = nullptr;

int run(const std::string& command) { return std::system(command.c_str()); }

void BM_DownloadUpdate(benchmark::State& state) {
    for (auto _ : state) {
        auto r = files::download_update(&shell->app(), {server->url(), "Quorvy-Setup.exe", server->sha, "1.2.3"});
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server->size));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
    const fs::path out = server->dir / "curl-download.exe";
    // With && a failed curl skips the hash and its status reaches run(). The output path is the
    // same each time, so later iterations overwrite the file.
    const std::string command = "curl -s --cacert " + server->ca() + " -o " + out.string() + " " + server->url() +
                                " && sha256sum " + out.string() + " > /dev/null";
    for (auto _ : state)
        if (run(command) != 0) state.SkipWithError("curl or sha256sum failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server->size));
}

// Wall time is needed because curl and sha256sum work in child processes, whose CPU time is not
// counted here. UseRealTime and Iterations(5) also add "/iterations:5/real_time" to the name,
// which Finalize looks up literally: change either here and the strings there must follow.
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the mean of each run to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Time per iteration in the benchmark's own unit. Both cases use milliseconds, so the
        // quotient needs no conversion.
        for (const auto& r : runs) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // operator[] yields 0 for a case that was filtered out, and then no ratio is printed.
        // Means of 600 and 750 ms would print 0.80.
        double ours = seconds_["BM_DownloadUpdate/iterations:5/real_time"];
        double theirs = seconds_["BM_CurlThenSha256sum/iterations:5/real_time"];
        if (ours > 0 && theirs > 0)
            std::printf("download_update / (curl -o + sha256sum): %.2f\n", ours / theirs);
    }

private:
    std::map<std::string, double> seconds_;
};

quorvy::framework::Builder bench_builder(const std::vector<std::string>& args) {
    auto b = quorvy::lib::make_builder(args);
    files::DownloadSettings s;
    // All three hosts are set to loopback, and the test CA is added as a root so that nginx's
    // certificate verifies.
    s.hosts = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
    s.extra_root_certificates = {server->ca()};
    b.manage(s);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The order is fixed: bench_builder reads server->ca(), so the server must exist and its
    // pointer be set before the app is built. Destruction runs the other way, and the app goes
    // before nginx stops.
    Server s;
    server = &s;
    quorvy::testing::HeadlessApp app({}, bench_builder);
    shell = &app;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
