// 100 MB uploaded and downloaded by the copy engines over FTP, FTPS and SFTP,
// beside curl (FTP, FTPS) and OpenSSH's sftp moving the same file, and the
// least an SFTP copy on the same session may do (and, for a download, what
// the session gives when the bytes are only read; and a download over a file
// with a second link, written in place in recorded steps). Each case starts from flushed
// disks and runs five times, the runs of all cases in a random order, and the
// summary takes the medians: one run moves far with the machine's state.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <libssh2_sftp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "fs_guard/fs_guard.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "ftp/transfer.hpp"
#include "ftp_peers.hpp"
#include "ssh_exec/ssh_exec.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "support/interleaved_runs.hpp"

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

// Each case starts with nothing left to write back from the one before.
void flush_disks() { ::sync(); }

// The file a download case reads, put in place by our upload, whatever ran before.
void put_remote(const std::string& id) {
    auto& w = world();
    auto session = quorvy::ftp::get_session(id);
    if (!session) return;
    std::atomic<bool> cancel{false};
    quorvy::ftp::ProgressReporter r{nullptr, "b", id, "bench.bin", "upload"};
    const int fd = ::open(w.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)quorvy::ftp::run_upload(*session, cancel, r, fd, w.remote(id));
    ::close(fd);
}

// A download over a file with a second link goes over the file itself, its
// old text kept first and each step recorded (in_place); else it replaces it.
void copy(benchmark::State& state, const std::string& id, bool up, bool in_place = false) {
    auto& w = world();
    auto session = quorvy::ftp::get_session(id);
    if (!session) return state.SkipWithError(session.error().c_str());
    const std::string back = (w.home.path() / ((in_place ? "linked-" : "back-") + id + ".bin")).string();
    if (!up) put_remote(id);
    if (in_place) {
        const fs::path kept = w.home.path() / "kept-copies";
        fs::create_directories(kept);
        quorvy::fs_guard::set_kept_copies_folder(kept);
        std::error_code ec;
        fs::copy_file(w.local, back, fs::copy_options::overwrite_existing, ec);
        if (!fs::exists(back + ".twin")) fs::create_hard_link(back, back + ".twin", ec);
        if (ec) return state.SkipWithError(("cannot link the target: " + ec.message()).c_str());
    }
    flush_disks();
    for (auto _ : state) {
        std::atomic<bool> cancel{false};
        quorvy::ftp::ProgressReporter r{nullptr, "b", id, "bench.bin", up ? "upload" : "download"};
        std::expected<bool, std::string> done;
        if (up) {
            // The command opens the source when it is called: so does the case, untimed.
            state.PauseTiming();
            const int fd = ::open(w.local.c_str(), O_RDONLY | O_CLOEXEC);
            state.ResumeTiming();
            if (fd < 0) return state.SkipWithError("cannot open the local file");
            done = quorvy::ftp::run_upload(*session, cancel, r, fd, w.remote(id));
            ::close(fd);
        } else {
            auto target = quorvy::fs_guard::NewFile::create(back, {});
            if (!target) return state.SkipWithError(target.error().c_str());
            done = quorvy::ftp::run_download(*session, cancel, r, w.remote(id), *target);
        }
        if (!done) return state.SkipWithError(done.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Runs the command per iteration; a download first puts the file of `from` in place.
void run(benchmark::State& state, const std::string& cmd, const std::string& from = {}) {
    if (!from.empty()) put_remote(from);
    flush_disks();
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
void BM_DownloadFtpInPlace(benchmark::State& s) { copy(s, "ftp", false, true); }
void BM_DownloadSftpInPlace(benchmark::State& s) { copy(s, "sftp", false, true); }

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
    run(s, "curl -s -o " + (w.home.path() / "curl.bin").string() + " '" + curl_url(w, "ftp") + "'", "ftp");
}
void BM_CurlDownloadFtps(benchmark::State& s) {
    auto& w = world();
    run(s, "curl -s" + curl_tls(w, "ftps") + " -o " + (w.home.path() / "curl.bin").string() + " '" +
               curl_url(w, "ftps") + "'", "ftps");
}
void BM_OpenSshSftpUpload(benchmark::State& s) {
    auto& w = world();
    run(s, sftp_batch(w, "put " + w.local.string() + " /tmp/quorvy-bench-openssh.bin"));
}
void BM_OpenSshSftpDownload(benchmark::State& s) {
    auto& w = world();
    run(s, sftp_batch(w, "get " + w.remote("sftp") + " " + (w.home.path() / "openssh.bin").string()), "sftp");
}

// The least an SFTP copy may do on the same session, with no progress, cancel
// or stall checks: an upload writes 64 KiB blocks, one at a time, into a
// partial file renamed over the target (the old file stepped aside where the
// server refuses to rename over it); a download is below.
bool sftp_rename(LIBSSH2_SFTP* sftp, const std::string& from, const std::string& to) {
    return libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                                  static_cast<unsigned>(to.size()),
                                  LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                      LIBSSH2_SFTP_RENAME_NATIVE) == 0;
}

// With `one_step`, the partial file replaces the target as the client's own
// replace does: in one rename over it where the server offers that, so the
// name is never missing (the server's file system then puts the new data in
// place before the rename shows, which a rename to a free name does not ask).
bool sftp_floor_upload(LIBSSH2_SFTP* sftp, const std::string& local, const std::string& remote,
                       quorvy::ftp::SftpConn* one_step = nullptr) {
    const std::string partial = remote + ".partial";
    LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp, partial.data(), static_cast<unsigned>(partial.size()),
                                                  LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                                  LIBSSH2_SFTP_OPENFILE);
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (!h || fd < 0) return false;
    std::vector<char> block(65536);
    bool ok = true;
    for (ssize_t got; ok && (got = ::read(fd, block.data(), block.size())) > 0;)
        for (ssize_t at = 0; ok && at < got;) {
            const ssize_t n = libssh2_sftp_write(h, block.data() + at, static_cast<std::size_t>(got - at));
            ok = n > 0;
            at += n;
        }
    ::close(fd);
    ok = libssh2_sftp_close_handle(h) == 0 && ok;
    if (!ok) return false;
    if (one_step) return quorvy::ftp::sftp_replace(*one_step, partial, remote);
    if (sftp_rename(sftp, partial, remote)) return true;
    const std::string aside = remote + ".old";
    return sftp_rename(sftp, remote, aside) && sftp_rename(sftp, partial, remote) &&
           libssh2_sftp_unlink_ex(sftp, aside.data(), static_cast<unsigned>(aside.size())) == 0;
}

// A download's floor reads as fast as libssh2 reads on one session: into a
// 1 MiB window (libssh2 then keeps 4 MiB of requests in flight), the file
// written on a second thread while the next window is read, its write-back
// started every 8 MiB, then forced to disk and renamed. With `to_disk` false the bytes are only read (what the
// session alone can give, for comparison).
bool sftp_floor_download(LIBSSH2_SFTP* sftp, const std::string& remote, const std::string& local,
                         bool to_disk = true) {
    LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp, remote.data(), static_cast<unsigned>(remote.size()),
                                                  LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE);
    const std::string partial = local + ".partial";
    const int fd = to_disk ? ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (!h || (to_disk && fd < 0)) return false;
    constexpr std::size_t kWindow = 1 << 20;
    std::array<std::vector<char>, 4> windows;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<std::vector<char>*, ssize_t>> filled;
    std::deque<std::vector<char>*> free;
    for (auto& w : windows) {
        w.resize(kWindow);
        free.push_back(&w);
    }
    std::atomic<bool> write_ok{true};
    off_t written = 0, started = 0;
    std::thread writer([&] {
        for (;;) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !filled.empty(); });
            auto [w, got] = filled.front();
            filled.pop_front();
            lock.unlock();
            if (got <= 0) return;
            if (to_disk && ::write(fd, w->data(), static_cast<std::size_t>(got)) != got) write_ok = false;
            // The disk's write-back starts every 8 MiB, so the final fsync waits for little.
            if (to_disk && (written += got) - started >= (8 << 20)) {
                (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
                started = written;
            }
            lock.lock();
            free.push_back(w);
            cv.notify_all();
        }
    });
    bool ok = true;
    for (ssize_t got = 1; got > 0;) {
        std::vector<char>* w;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !free.empty(); });
            w = free.front();
            free.pop_front();
        }
        got = libssh2_sftp_read(h, w->data(), w->size());
        ok = got >= 0;
        std::lock_guard lock(m);
        filled.push_back({w, got});
        cv.notify_all();
    }
    writer.join();
    libssh2_sftp_close_handle(h);
    ok = ok && write_ok;
    if (!to_disk) return ok;
    // On disk before it replaces the old file, as a download must be.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(partial.c_str(), local.c_str()) == 0;
}

// libssh2's own SFTP on the session's connection, a channel beside ours: the
// floor is what the library alone makes of the same link. One per session.
LIBSSH2_SFTP* floor_sftp(quorvy::ftp::SftpConn& conn) {
    static LIBSSH2_SESSION* of = nullptr;
    static LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SESSION* s = conn.session ? conn.session->raw() : nullptr;
    if (!s) return nullptr;
    if (of != s) {
        of = s;
        sftp = libssh2_sftp_init(s);
    }
    return sftp;
}

void sftp_floor(benchmark::State& state, bool up, bool to_disk = true, bool one_step = false) {
    auto& w = world();
    auto session = quorvy::ftp::get_session("sftp");
    if (!session) return state.SkipWithError(session.error().c_str());
    const std::string remote = "/tmp/quorvy-bench-sftp-floor.bin";
    const std::string back = (w.home.path() / "back-sftp-floor.bin").string();
    auto copy_once = [&](bool upload) {
        auto lock = quorvy::ftp::lock_session(*session);
        if (!lock) return false;
        auto* conn = std::get_if<quorvy::ftp::SftpConn>(&(*lock)->conn);
        LIBSSH2_SFTP* sftp = conn ? floor_sftp(*conn) : nullptr;
        return sftp && (upload ? sftp_floor_upload(sftp, w.local.string(), remote, one_step ? conn : nullptr)
                               : sftp_floor_download(sftp, remote, back, to_disk));
    };
    if (!up && !copy_once(true)) return state.SkipWithError("the floor's first upload failed");
    flush_disks();
    for (auto _ : state)
        if (!copy_once(up)) return state.SkipWithError("the floor's copy failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_SftpUpload_Floor(benchmark::State& s) { sftp_floor(s, true); }
void BM_SftpUpload_FloorOneStep(benchmark::State& s) { sftp_floor(s, true, true, true); }
void BM_SftpDownload_Floor(benchmark::State& s) { sftp_floor(s, false); }
void BM_SftpDownload_ReadOnly(benchmark::State& s) { sftp_floor(s, false, false); }
}  // namespace

BENCHMARK(BM_UploadFtp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CurlUploadFtp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_UploadFtps)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CurlUploadFtps)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_UploadSftp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_OpenSshSftpUpload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SftpUpload_Floor)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SftpUpload_FloorOneStep)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadFtp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadFtpInPlace)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CurlDownloadFtp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadFtps)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CurlDownloadFtps)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadSftp)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadSftpInPlace)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_OpenSshSftpDownload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SftpDownload_Floor)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SftpDownload_ReadOnly)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
