// 100 MB uploaded and downloaded by the copy engines over FTP, FTPS and SFTP,
// beside curl (FTP, FTPS) and OpenSSH's sftp moving the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "fs_guard/fs_guard.hpp"
#include "ftp/transfer.hpp"
#include "ftp_peers.hpp"
#include "ssh_known_hosts/prompt.hpp"

namespace {

namespace fs = std::filesystem;
using quorvy::ftp::test::ScriptPeer;
using quorvy::ssh_term::test::Sshd;
constexpr std::size_t kSize = 100 * 1000 * 1000;

struct World {
    quorvy::testing::TempHome home;
    ScriptPeer plain{"vsftpd.sh", {"plain"}};
    ScriptPeer tls{"vsftpd.sh", {"tls"}};
    Sshd sshd;
    std::unique_ptr<quorvy::framework::App> app;
    std::thread loop;
    fs::path local;
    std::string ssh_options;

    World() {
        // Every host-key question is answered with yes.
        auto backend = std::make_unique<quorvy::framework::headless::HeadlessBackend>(
            [](const std::string& name, const quorvy::common::json::Json& p) {
                if (name != "ssh:host_key_prompt") return;
                std::thread([id = p["requestId"].get<std::uint64_t>()] {
                    (void)quorvy::ssh_known_hosts::prompt::ssh_host_key_respond(id, true);
                }).detach();
            });
        auto* headless = backend.get();
        quorvy::framework::Context context;
        context.config.identifier = "com.quorvy.app";
        context.config.product_name = "Quorvy";
        quorvy::framework::Builder builder;
        auto built = builder.build(std::move(context), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app = std::move(*built);
        loop = std::thread([this] { app->run(); });
        headless->wait_ready();
        setenv("SSL_CERT_FILE", (tls.dir() / "ca.pem").c_str(), 1);
        local = home.path() / "bench.bin";
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        std::ofstream(local, std::ios::binary) << bytes;
        connect("ftp", "ftp", plain.port(), "quorvy-ftp", "ftp-secret", std::nullopt);
        connect("ftps", "ftps", tls.port(), "quorvy-ftp", "ftp-secret", std::nullopt);
        connect("sftp", "sftp", sshd.port(), "quorvy-key", std::nullopt, sshd.client_key());
        ssh_options = "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                      "-i " + (sshd.dir() / "client_ed25519").string();
    }
    void connect(const std::string& id, const std::string& protocol, std::uint16_t port, const std::string& user,
                 std::optional<std::string> password, std::optional<std::string> key) {
        auto home = quorvy::ftp::connect(*app, id, protocol, "127.0.0.1", port, user, password, key, std::nullopt);
        if (!home) throw std::runtime_error(id + ": " + home.error());
    }
    ~World() {
        quorvy::ftp::shutdown();
        app->exit(0);
        loop.join();
    }
    std::string remote(const std::string& id) {
        if (id == "ftp") return (plain.dir() / "root/bench.bin").string();
        if (id == "ftps") return (tls.dir() / "root/bench.bin").string();
        return "/tmp/quorvy-bench-sftp.bin";
    }
};

World& world() {
    static World w;
    return w;
}

void copy(benchmark::State& state, const std::string& id, bool up) {
    auto& w = world();
    auto session = quorvy::ftp::get_session(id);
    if (!session) return state.SkipWithError(session.error().c_str());
    const std::string back = (w.home.path() / ("back-" + id + ".bin")).string();
    if (!up) {
        std::atomic<bool> cancel{false};
        quorvy::ftp::ProgressReporter r{nullptr, "b", id, "bench.bin", "upload"};
        (void)quorvy::ftp::run_upload(*session, cancel, r, w.local.string(), w.remote(id));
    }
    for (auto _ : state) {
        std::atomic<bool> cancel{false};
        quorvy::ftp::ProgressReporter r{nullptr, "b", id, "bench.bin", up ? "upload" : "download"};
        std::expected<bool, std::string> done;
        if (up) {
            done = quorvy::ftp::run_upload(*session, cancel, r, w.local.string(), w.remote(id));
        } else {
            auto target = quorvy::fs_guard::NewFile::create(back, {});
            if (!target) return state.SkipWithError(target.error().c_str());
            done = quorvy::ftp::run_download(*session, cancel, r, w.remote(id), *target);
        }
        if (!done) return state.SkipWithError(done.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void run(benchmark::State& state, const std::string& cmd) {
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

std::string curl_url(World& w, const std::string& id) {
    const std::uint16_t port = id == "ftp" ? w.plain.port() : w.tls.port();
    return "ftp://quorvy-ftp:ftp-secret@127.0.0.1:" + std::to_string(port) + "/%2F" + w.remote(id).substr(1);
}
std::string curl_tls(World& w, const std::string& id) {
    return id == "ftps" ? " --ssl-reqd --cacert " + (w.tls.dir() / "ca.pem").string() : std::string();
}
std::string sftp_batch(World& w, const std::string& line) {
    return "printf '%s\\n' '" + line + "' | sftp -q -b - " + w.ssh_options + " -P " + std::to_string(w.sshd.port()) +
           " quorvy-key@127.0.0.1 >/dev/null";
}

void BM_UploadFtp(benchmark::State& s) { copy(s, "ftp", true); }
void BM_UploadFtps(benchmark::State& s) { copy(s, "ftps", true); }
void BM_UploadSftp(benchmark::State& s) { copy(s, "sftp", true); }
void BM_DownloadFtp(benchmark::State& s) { copy(s, "ftp", false); }
void BM_DownloadFtps(benchmark::State& s) { copy(s, "ftps", false); }
void BM_DownloadSftp(benchmark::State& s) { copy(s, "sftp", false); }

void BM_CurlUploadFtp(benchmark::State& s) {
    auto& w = world();
    run(s, "curl -s -T " + w.local.string() + " '" + curl_url(w, "ftp") + "'");
}
void BM_CurlUploadFtps(benchmark::State& s) {
    auto& w = world();
    run(s, "curl -s" + curl_tls(w, "ftps") + " -T " + w.local.string() + " '" + curl_url(w, "ftps") + "'");
}
void BM_CurlDownloadFtp(benchmark::State& s) {
    auto& w = world();
    run(s, "curl -s -o " + (w.home.path() / "curl.bin").string() + " '" + curl_url(w, "ftp") + "'");
}
void BM_CurlDownloadFtps(benchmark::State& s) {
    auto& w = world();
    run(s, "curl -s" + curl_tls(w, "ftps") + " -o " + (w.home.path() / "curl.bin").string() + " '" +
               curl_url(w, "ftps") + "'");
}
void BM_OpenSshSftpUpload(benchmark::State& s) {
    auto& w = world();
    run(s, sftp_batch(w, "put " + w.local.string() + " /tmp/quorvy-bench-openssh.bin"));
}
void BM_OpenSshSftpDownload(benchmark::State& s) {
    auto& w = world();
    run(s, sftp_batch(w, "get " + w.remote("sftp") + " " + (w.home.path() / "openssh.bin").string()));
}

}  // namespace

BENCHMARK(BM_UploadFtp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFtp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadFtps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFtps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadSftp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshSftpUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadFtp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownloadFtp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadFtps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownloadFtps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadSftp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshSftpDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
