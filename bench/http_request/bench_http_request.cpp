// send_http_request beside `curl` run once per request and libcurl with one
// reused handle, against nginx on 127.0.0.1: a small GET over TLS from a fresh
// client (nothing left by earlier sends but the parsed system roots and the
// extra root parsed from the same bytes), the same GET repeated with identical
// settings (each send on its own new connection, the TLS sessions and DNS
// answers of the earlier ones shared), libcurl opening a new connection per
// request as a send must, and a 100 MB download spooled to a file. Prints the
// ratios at the end. A TLS connection's cost moves far with the machine's
// state, so each TLS case runs five times, the runs of all cases in a random
// order, and the ratios are of the medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "http_client/client.hpp"
#include "http_request/peers.hpp"
#include "http_request/support.hpp"
#include "support/interleaved_runs.hpp"

namespace fs = std::filesystem;
namespace hr = quorvy::http_request;
using quorvy::testing::Peers;

namespace {

Peers* peers = nullptr;
quorvy::testing::HeadlessApp* app = nullptr;
constexpr std::size_t kBig = 100u * 1000 * 1000;

std::string small_url() { return peers->url(peers->h2, "/proto", "localhost", "https"); }
std::string big_url() { return peers->url(peers->http, "/files/big.bin"); }

hr::HttpRequest request_for(const std::string& url) {
    hr::HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.tls = hr::TlsConfig{true, {peers->ca()}, {}};
    return r;
}

int run_curl(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SendTlsFreshClient(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        hr::drop_idle_connections();
        state.ResumeTiming();
        auto r = hr::send_request(app->app(), request_for(small_url()));
        if (!r || r->status != 200) state.SkipWithError(r ? "status" : r.error().c_str());
    }
}

void BM_SendTlsRepeated(benchmark::State& state) {
    for (auto _ : state) {
        auto r = hr::send_request(app->app(), request_for(small_url()));
        if (!r || r->status != 200) state.SkipWithError(r ? "status" : r.error().c_str());
    }
}

void BM_CurlProcessTls(benchmark::State& state) {
    for (auto _ : state)
        if (run_curl({"curl", "-s", "-o", "/dev/null", "--cacert", peers->ca(), small_url()}) != 0)
            state.SkipWithError("curl failed");
}

std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }

void BM_LibcurlReusedHandleTls(benchmark::State& state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, small_url().c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, peers->ca().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    for (auto _ : state)
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("libcurl failed");
    curl_easy_cleanup(h);
}

// The least a send that opens its own connection can cost: a new handle and a
// new connection per request, with TLS sessions and DNS answers shared.
void BM_LibcurlNewConnectionTls(benchmark::State& state) {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    for (auto _ : state) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, small_url().c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, peers->ca().c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("libcurl failed");
        curl_easy_cleanup(h);
    }
    curl_share_cleanup(share);
}

// The whole of a file, read anew.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0) data.append(block, static_cast<std::size_t>(in.gcount()));
    return data;
}

// The extra root of the floor as last parsed, with the bytes it came from.
struct FloorRoot {
    std::string pem;
    X509* cert = nullptr;
    ~FloorRoot() { X509_free(cert); }
};

CURLcode add_floor_root(CURL*, void* ssl_ctx, void* userp) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), static_cast<X509*>(userp));
    return CURLE_OK;
}

// The floor of a send with an extra root: the same new connection per
// request, but trusting the built-in roots as well and reading the extra
// root's file anew for each request, as a send must. The least that allows: the
// bytes are read every time and parsed again only when they differ from the
// bytes parsed last, the certificate joining each new TLS context's store. The built-in roots come
// from the hashed folder, which loads only the certificates a chain asks for.
// Like every client of a send it has a cookie store and the user agent.
void BM_LibcurlNewConnectionTlsBuiltInRoots_Floor(benchmark::State& state) {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    FloorRoot root;
    for (auto _ : state) {
        std::string pem = read_whole(peers->ca());
        if (!root.cert || pem != root.pem) {
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            if (!cert) {
                state.SkipWithError("no PEM certificate");
                break;
            }
            X509_free(root.cert);
            root.cert = cert;
            root.pem = std::move(pem);
        }
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, small_url().c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_floor_root);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, root.cert);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvy/1.1.9");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("libcurl failed");
        curl_easy_cleanup(h);
    }
    curl_share_cleanup(share);
}

void BM_Download100MBSpooled(benchmark::State& state) {
    for (auto _ : state) {
        auto r = hr::send_request(app->app(), request_for(big_url()));
        if (!r || !r->temp_file) {
            state.SkipWithError("no spooled file");
            break;
        }
        state.PauseTiming();
        fs::remove(*r->temp_file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_CurlDownload100MB(benchmark::State& state) {
    const auto out = (peers->dir / "curl-download.bin").string();
    for (auto _ : state) {
        if (run_curl({"curl", "-s", "-o", out, big_url()}) != 0) state.SkipWithError("curl failed");
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// Keeps the time per iteration of every run of each benchmark for the ratio
// lines, which compare medians (with --benchmark_repetitions=N and
// --benchmark_enable_random_interleaving=true the two sides alternate).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the log keeps what a terminal would show without colour codes.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, std::vector<double>> runs_of;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                runs_of[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) {
        auto v = runs_of[name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

}  // namespace

BENCHMARK(BM_SendTlsFreshClient)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_SendTlsRepeated)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_CurlProcessTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_LibcurlReusedHandleTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_LibcurlNewConnectionTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_LibcurlNewConnectionTlsBuiltInRoots_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_Download100MBSpooled)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlDownload100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    if (!std::getenv("QUORVY_SOURCE_DIR")) setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR_DEFAULT, 1);
    quorvy::testing::initialize_interleaved(argc, argv);
    Peers p;
    {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream big(p.dir / "www" / "files" / "big.bin", std::ios::binary);
        for (std::size_t written = 0; written < kBig; written += block.size())
            big.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kBig - written)));
    }
    peers = &p;
    quorvy::testing::HeadlessApp headless({}, quorvy::testing::http_request_builder);
    app = &headless;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* a, const char* b) {
        const double ma = reporter.median(a), mb = reporter.median(b);
        if (ma > 0 && mb > 0)
            std::printf("ratio %s / %s = %.2f (medians of %zu and %zu runs)\n", a, b, ma / mb,
                        reporter.runs_of[a].size(), reporter.runs_of[b].size());
    };
    ratio("BM_SendTlsFreshClient", "BM_CurlProcessTls");
    // A send opens a connection of its own every time: a reused one is ruled out, and shown for what it costs.
    ratio("BM_SendTlsRepeated", "BM_LibcurlReusedHandleTls");
    ratio("BM_LibcurlNewConnectionTls", "BM_LibcurlReusedHandleTls");
    ratio("BM_SendTlsRepeated", "BM_LibcurlNewConnectionTls");
    ratio("BM_SendTlsRepeated", "BM_LibcurlNewConnectionTlsBuiltInRoots_Floor");
    ratio("BM_Download100MBSpooled", "BM_CurlDownload100MB");
    std::printf("(BM_LibcurlReusedHandleTls keeps one connection open: the rules give every send a new one, so it "
                "is no peer, and its ratio has no goal)\n");
    benchmark::Shutdown();
    return 0;
}
