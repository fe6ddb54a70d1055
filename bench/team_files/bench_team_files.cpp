// Encrypted team-file uploads and downloads through the stand-in team storage
// on 127.0.0.1, beside `curl -T` / `curl -o` moving the same bytes to and from
// the same service unencrypted, the least an upload and a download have to do
// on top of that (BM_Upload_Floor, BM_Download_Floor), and `openssl speed -evp
// aes-256-gcm` for the cipher alone (BM_CurlPutParts completes its upload as
// ours does; the floors do what the stream format and the protocol force, on
// as many threads as the work allows). Reports MB/s, and the peak RSS after the
// 100 MiB and after the 1 GiB round trips (it stays flat: buffers do not grow
// with the file). The downloads also report the CPU time the service itself
// spent per round (server_cpu_ms): it shares the cores with the client. A
// round moves far with the disk's state, so each case runs five times, the
// runs of all cases in a random order, and the summary takes the medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <iterator>
#include <thread>

#include "common/base64.hpp"
#include "standins/team_storage/standin.hpp"
#include "team_files/stream.hpp"
#include "team_files/transfer/download.hpp"
#include "team_files/transfer/upload.hpp"
#include "support/interleaved_runs.hpp"

namespace fs = std::filesystem;
namespace tr = quorvy::team_files::transfer;
using quorvy::testing::TeamStorageStandIn;

namespace {

TeamStorageStandIn* storage = nullptr;
tr::api::Api* api = nullptr;
fs::path work;
constexpr std::uint64_t kMiB = 1ULL << 20;

void make_file(const fs::path& p, std::uint64_t size) {
    std::vector<char> block(kMiB);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t mib = 0; mib < size / kMiB; ++mib) {
        std::memcpy(block.data(), &mib, sizeof mib);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

long peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// Runs a program with its standard output sent to `out`, or left on ours when
// there is none (reopening "/dev/stdout" would truncate a log file it points to).
int run(const std::vector<std::string>& args, std::optional<std::string> out = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            FILE* f = std::freopen(out->c_str(), "w", stdout);
            (void)f;
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_of(std::uint64_t size) { return (work / ("src-" + std::to_string(size))).string(); }

// Forgets everything the service holds and brings back the one user and team.
std::map<std::uint64_t, std::string> stored_versions;
void reset_storage() {
    storage->reset();
    storage->token("tok-alice", "alice");
    storage->team("team-1", {"alice"});
    stored_versions.clear();
}

// The version holding the source file of that size, uploaded once until the
// next reset, so that every repetition downloads the same stored bytes.
std::expected<std::string, tr::TransferError> stored_version(std::uint64_t size) {
    if (auto it = stored_versions.find(size); it != stored_versions.end()) return it->second;
    static int round = 0;
    auto up = tr::upload::upload_file(*api, file_of(size),
                                      tr::wire::NewFile{std::nullopt, "s" + std::to_string(size) + "-" + std::to_string(++round)},
                                      tr::Control{});
    if (!up) return std::unexpected(std::move(up.error()));
    ::sync();  // the upload's write-back is no part of the downloads
    return stored_versions[size] = up->version_id;
}

// CPU time (user and system, ms) the stand-in service has used so far: the
// python3 child of this process.
double server_cpu_ms() {
    const long tick = ::sysconf(_SC_CLK_TCK);
    double total = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "python3") continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
        // After the name: state(0) ppid(1) ... utime(11) stime(12).
        if (f.size() < 13 || std::stol(f[1]) != ::getpid()) continue;
        total += static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) * 1000.0 / static_cast<double>(tick);
    }
    ::closedir(d);
    return total;
}

void BM_Upload(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    for (auto _ : state) {
        auto r = tr::upload::upload_file(*api, file_of(size), tr::wire::NewFile{std::nullopt, "f"}, tr::Control{});
        if (!r) state.SkipWithError(r.error().message().c_str());
        state.PauseTiming();
        reset_storage();
        ::sync();  // this round's write-back is not the next one's
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}

void BM_Download(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    auto version = stored_version(size);
    if (!version) {
        state.SkipWithError(version.error().message().c_str());
        return;
    }
    const double server_before = server_cpu_ms();
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();  // no write-back of an earlier round or case lands in this one
        state.ResumeTiming();
        auto r = tr::download::download_version(*api, *version, work / "back", tr::Control{});
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.counters["server_cpu_ms"] = (server_cpu_ms() - server_before) / static_cast<double>(state.iterations());
    fs::remove(work / "back");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}

// The same bytes in parts of the size uploads ask for, each PUT to its own
// address over one connection, with no encryption, then the completion, which
// has the service put the parts together.
void BM_CurlPutParts(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    const std::uint64_t part = tr::upload::kPartSize;
    const std::uint32_t count = static_cast<std::uint32_t>((size + part - 1) / part);
    std::vector<std::string> pieces;
    {
        std::ifstream in(file_of(size), std::ios::binary);
        std::vector<char> block(part);
        for (std::uint32_t i = 0; i < count; ++i) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            pieces.push_back((work / ("part-" + std::to_string(i + 1))).string());
            std::ofstream(pieces.back(), std::ios::binary).write(block.data(), in.gcount());
        }
    }
    ::sync();
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        auto start = api->start_upload(tr::wire::NewFile{std::nullopt, "p" + std::to_string(size)}, size, size, 1 << 20, part);
        std::vector<std::string> args{"curl", "-s", "-f"};
        std::map<std::uint32_t, std::string> urls;
        if (start) {
            for (const auto& p : start->parts) urls[p.part_number] = p.url;
            std::vector<std::uint32_t> rest;
            for (std::uint32_t n = 1; n <= count; ++n)
                if (!urls.contains(n)) rest.push_back(n);
            for (std::size_t at = 0; at < rest.size(); at += 100) {
                std::vector<std::uint32_t> batch(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                                 rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), at + 100)));
                if (auto more = api->part_urls(start->upload_id, batch))
                    for (const auto& p : more->parts) urls[p.part_number] = p.url;
            }
        }
        for (std::uint32_t n = 1; n <= count; ++n) {
            args.insert(args.end(), {"-o", "/dev/null", "-T", pieces[n - 1], urls[n]});
        }
        state.ResumeTiming();
        if (!start || urls.size() != count || run(args) != 0) {
            state.SkipWithError("curl -T of the parts failed");
            break;
        }
        if (auto node = api->complete(start->upload_id, std::nullopt, std::nullopt); !node) {
            state.SkipWithError(node.error().message().c_str());
            break;
        }
        state.PauseTiming();
        reset_storage();
        state.ResumeTiming();
    }
    for (const auto& p : pieces) fs::remove(p);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Takes the stream and keeps nothing.
struct Discard : quorvy::team_files::stream::Writer {
    std::expected<void, quorvy::team_files::crypto::IoError> write(std::span<const std::uint8_t>) override { return {}; }
};

// The file read once in the blocks uploads read and sealed and MACed as one
// stream, on a thread of its own while the parts go out: the work encryption
// adds, at no cost to the wire.
std::optional<quorvy::team_files::crypto::Mac> seal_file(const std::string& path, const tr::wire::StartResponse& start,
                                                         std::uint64_t size) {
    namespace crypto = quorvy::team_files::crypto;
    Discard sink;
    crypto::StreamHeader header;
    header.plaintext_len = size;
    header.chunk_size = tr::upload::kChunkSize;
    auto enc = quorvy::team_files::stream::EncryptWriter::create(
        sink, start.file_key, header, crypto::file_context(api->team_id(), start.node_id, start.version_id));
    if (!enc) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> block(tr::upload::kReadBlock);
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        if (!enc->push(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(in.gcount())))) return std::nullopt;
    auto done = enc->finish();
    if (!done) return std::nullopt;
    return done->mac;
}

// The least the upload protocol and the stream format leave to BM_Upload
// beyond one big PUT: the upload started and its part addresses fetched, the
// stream's bytes PUT in parts of the size uploads ask for, one after another
// over one connection, while the file is sealed beside them, then the
// completion, which has the service put the parts together.
void BM_Upload_Floor(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    const std::uint64_t part = tr::upload::kPartSize;
    const std::uint64_t stream = *quorvy::team_files::crypto::cipher_len(size, tr::upload::kChunkSize);
    const std::uint32_t count = static_cast<std::uint32_t>((stream + part - 1) / part);
    // The parts as large as the stream's; the service never looks inside them.
    std::vector<std::string> pieces;
    {
        std::ifstream in(file_of(size), std::ios::binary);
        std::vector<char> block(part);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t n = std::min(part, stream - i * part);
            std::fill(block.begin(), block.end(), 0);
            in.read(block.data(), static_cast<std::streamsize>(n));
            pieces.push_back((work / ("floor-part-" + std::to_string(i + 1))).string());
            std::ofstream(pieces.back(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(n));
        }
    }
    ::sync();  // their write-back is no part of the timed upload
    for (auto _ : state) {
        auto start = api->start_upload(tr::wire::NewFile{std::nullopt, "floor"}, stream, size, tr::upload::kChunkSize, part);
        if (!start) {
            state.SkipWithError(start.error().message().c_str());
            break;
        }
        std::map<std::uint32_t, std::string> urls;
        for (const auto& p : start->parts) urls[p.part_number] = p.url;
        for (std::uint32_t at = static_cast<std::uint32_t>(urls.size()) + 1; at <= count; at += 100) {
            std::vector<std::uint32_t> batch;
            for (std::uint32_t n = at; n <= count && n < at + 100; ++n) batch.push_back(n);
            if (auto more = api->part_urls(start->upload_id, batch))
                for (const auto& p : more->parts) urls[p.part_number] = p.url;
        }
        std::vector<std::string> args{"curl", "-s", "-f"};
        for (std::uint32_t n = 1; n <= count; ++n) args.insert(args.end(), {"-o", "/dev/null", "-T", pieces[n - 1], urls[n]});
        std::optional<quorvy::team_files::crypto::Mac> mac;
        std::thread sealer([&] { mac = seal_file(file_of(size), *start, size); });
        const int rc = urls.size() == count ? run(args) : -1;
        sealer.join();
        auto node = rc == 0 && mac ? api->complete(start->upload_id, std::nullopt, mac)
                                   : std::unexpected(tr::TransferError::protocol("curl -T of the parts or the sealing failed"));
        if (!node) state.SkipWithError(node.error().message().c_str());
        state.PauseTiming();
        reset_storage();
        ::sync();
        state.ResumeTiming();
    }
    for (const auto& p : pieces) fs::remove(p);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Downloads the stored version of the case's size into `into` with `fetch`
// once per round, each round after a sync; `fetch` answers its failure or none.
template <class Fetch>
void fetch_rounds(benchmark::State& state, const fs::path& into, Fetch fetch) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    auto version = stored_version(size);
    auto item = version ? tr::download::fetch_access(*api, *version, tr::Control{}) : std::unexpected(version.error());
    if (!item) {
        state.SkipWithError(item.error().message().c_str());
        return;
    }
    const double server_before = server_cpu_ms();
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        if (const char* failed = fetch(*item, into)) state.SkipWithError(failed);
    }
    state.counters["server_cpu_ms"] = (server_cpu_ms() - server_before) / static_cast<double>(state.iterations());
    fs::remove(into);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CurlGet(benchmark::State& state) {
    fetch_rounds(state, work / "curl-back", [](const auto& item, const fs::path& into) -> const char* {
        return run({"curl", "-s", "-f", "-o", into.string(), item.url}) != 0 ? "curl -o failed" : nullptr;
    });
}

// The least a download must do with the stored stream, on as many threads as
// the work allows: libcurl (curl's own library) hands the bytes over in 64 KiB
// reads on this thread, which checks the header and gathers each chunk whole;
// the chunks are opened with the stream's cipher (its tag checked before its
// plaintext is used) on a pool of threads, one per core less the two below,
// each writing its plaintext at its place in a hidden file beside the target,
// whose blocks were reserved at the start; one thread MACs the plaintext in
// order, as the MAC must be, and starts the write-back of what it has MACed
// every 8 MiB. Then nothing may follow the last chunk, the MAC and the size
// must match the version's, and the file is forced to disk, closed and
// renamed onto the target.
class FloorDownload {
public:
    FloorDownload(const tr::wire::AccessItem& item, int fd) : item_(item), fd_(fd) {
        namespace crypto = quorvy::team_files::crypto;
        key_ = crypto::FileKey(std::span<const std::uint8_t, crypto::kKeyLen>(item.file_key.bytes().data(), crypto::kKeyLen));
        context_ = item.aad ? crypto::file_context(item.aad->team_id, item.aad->node_id, item.aad->version_id)
                            : crypto::file_context(api->team_id(), item.node_id, item.version_id);
    }
    ~FloorDownload() { stop(); }

    // Receives the whole object; true when every chunk was opened, written and MACed.
    bool receive() {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, item_.url.c_str());
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FloorDownload::on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        bool ok = curl_easy_perform(h) == CURLE_OK && cipher_header_ && gathered_ == chunks_;
        curl_easy_cleanup(h);
        std::unique_lock lock(mutex_);
        receiving_done_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return maced_ == gathered_ || failed_; });
        return ok && !failed_ && plain_ == item_.size;
    }
    std::optional<quorvy::team_files::crypto::Mac> mac() { return mac_ ? std::optional(mac_->finish()) : std::nullopt; }

private:
    struct Chunk {
        std::uint64_t index = 0;
        std::vector<std::uint8_t> bytes;
    };

    std::size_t want() const {
        const std::uint64_t c = cipher_header_->chunk_size;
        return static_cast<std::size_t>((gathered_ + 1 < chunks_ ? c : len_ - gathered_ * c) +
                                        quorvy::team_files::crypto::kTagLen);
    }

    bool start(std::span<const std::uint8_t, quorvy::team_files::crypto::kHeaderLen> head) {
        namespace crypto = quorvy::team_files::crypto;
        auto header = crypto::StreamHeader::parse(head);
        if (!header || !header->plaintext_len) return false;
        cipher_header_ = *header;
        mac_.emplace(key_.derive().mac_key.span());
        len_ = *header->plaintext_len;
        chunks_ = std::max<std::uint64_t>((len_ + header->chunk_size - 1) / header->chunk_size, 1);
        ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len_));
        const unsigned cores = std::max(3u, std::thread::hardware_concurrency());
        const unsigned openers = cores - 2;
        for (unsigned i = 0; i < openers + 4; ++i) free_.emplace_back().reserve(header->chunk_size + crypto::kTagLen);
        for (unsigned i = 0; i < openers; ++i) threads_.emplace_back([this] { open_chunks(); });
        threads_.emplace_back([this] { mac_chunks(); });
        current_ = take_free();
        return true;
    }

    std::vector<std::uint8_t> take_free() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || failed_; });
        if (failed_) return {};
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }

    bool take(const std::uint8_t* p, std::size_t n) {
        namespace crypto = quorvy::team_files::crypto;
        if (!cipher_header_) {
            const std::size_t h = std::min(n, head_.size() - head_have_);
            std::memcpy(head_.data() + head_have_, p, h);
            head_have_ += h;
            p += h;
            n -= h;
            if (head_have_ < head_.size()) return true;
            if (!start(head_)) return false;
        }
        while (n > 0) {
            if (gathered_ >= chunks_) return false;  // data after the final chunk
            const std::size_t t = std::min(n, want() - current_.size());
            current_.insert(current_.end(), p, p + t);
            p += t;
            n -= t;
            if (current_.size() < want()) continue;
            {
                std::lock_guard lock(mutex_);
                if (failed_) return false;
                todo_.push_back(Chunk{gathered_, std::move(current_)});
            }
            changed_.notify_all();
            ++gathered_;
            if (gathered_ < chunks_) current_ = take_free();
        }
        return true;
    }

    void open_chunks() {
        namespace crypto = quorvy::team_files::crypto;
        auto cipher = crypto::ChunkCipher::from_aead(key_.derive().stream, *cipher_header_, context_);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
            if (stopping_) return;
            Chunk c = std::move(todo_.front());
            todo_.pop_front();
            lock.unlock();
            const bool last = c.index + 1 == chunks_;
            bool ok = cipher.open_in_place(c.index, last, c.bytes).has_value();
            const off_t at = static_cast<off_t>(c.index * cipher_header_->chunk_size);
            for (std::size_t done = 0; ok && done < c.bytes.size();) {
                const ssize_t w = ::pwrite(fd_, c.bytes.data() + done, c.bytes.size() - done, at + static_cast<off_t>(done));
                if (w < 0 && errno == EINTR) continue;
                ok = w > 0;
                if (ok) done += static_cast<std::size_t>(w);
            }
            lock.lock();
            if (!ok) failed_ = true;
            opened_.emplace(c.index, std::move(c.bytes));
            changed_.notify_all();
        }
    }

    void mac_chunks() {
        std::uint64_t unsynced_from = 0, unsynced = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || opened_.contains(maced_); });
            if (stopping_) return;
            auto node = opened_.extract(maced_);
            lock.unlock();
            mac_->update(node.mapped());
            plain_ += node.mapped().size();
            if ((unsynced += node.mapped().size()) >= (8u << 20)) {
                ::sync_file_range(fd_, static_cast<off_t>(unsynced_from), static_cast<off_t>(unsynced), SYNC_FILE_RANGE_WRITE);
                unsynced_from += unsynced;
                unsynced = 0;
            }
            node.mapped().clear();
            lock.lock();
            free_.push_back(std::move(node.mapped()));
            ++maced_;
            changed_.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            failed_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    static std::size_t on_data(char* p, std::size_t size, std::size_t n, void* self) {
        auto* s = static_cast<FloorDownload*>(self);
        return s->take(reinterpret_cast<const std::uint8_t*>(p), size * n) ? size * n : 0;
    }

    const tr::wire::AccessItem& item_;
    int fd_;
    quorvy::team_files::crypto::FileKey key_;
    std::vector<std::uint8_t> context_;
    // The receiving thread's:
    std::array<std::uint8_t, quorvy::team_files::crypto::kHeaderLen> head_{};
    std::size_t head_have_ = 0;
    std::optional<quorvy::team_files::crypto::StreamHeader> cipher_header_;
    std::uint64_t chunks_ = 0, len_ = 0, gathered_ = 0;
    std::vector<std::uint8_t> current_;
    // The MAC thread's while it runs:
    std::optional<quorvy::team_files::crypto::ContentMac> mac_;
    std::uint64_t plain_ = 0;
    // Under mutex_:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> todo_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> opened_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::uint64_t maced_ = 0;
    bool receiving_done_ = false, failed_ = false, stopping_ = false;
    std::vector<std::thread> threads_;
};

bool floor_download(const tr::wire::AccessItem& item, const fs::path& target) {
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".floor.quorvy-tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    if (ok) {
        FloorDownload d(item, fd);
        ok = d.receive();
        if (ok && item.content_mac) {
            const auto got = d.mac();
            ok = got && quorvy::common::base64::encode(std::span<const std::uint8_t>(*got)) == *item.content_mac;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// The least the stream format and the download's checks leave to BM_Download
// beside BM_CurlGet: the same stored bytes through libcurl, opened, checked,
// written and MACed while they arrive on as many threads as the work allows,
// and the file finished as a download finishes it (fsync, rename).
void BM_Download_Floor(benchmark::State& state) {
    fetch_rounds(state, work / "floor-back", [](const auto& item, const fs::path& into) -> const char* {
        return floor_download(item, into) ? nullptr : "the floor download failed";
    });
}

}  // namespace

BENCHMARK(BM_Upload)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Download)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Upload_Floor)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CurlPutParts)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CurlGet)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Download_Floor)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();

int main(int argc, char** argv) {
    if (!std::getenv("QUORVY_SOURCE_DIR")) setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR_DEFAULT, 1);
    quorvy::testing::initialize_interleaved(argc, argv);
    TeamStorageStandIn s;
    storage = &s;
    s.token("tok-alice", "alice");
    s.team("team-1", {"alice"});
    work = s.dir() / "work";
    fs::create_directories(work);
    make_file(file_of(100 * kMiB), 100 * kMiB);
    make_file(file_of(1024 * kMiB), 1024 * kMiB);
    ::sync();  // the sources' write-back would land on whichever case runs first
    auto a = tr::api::Api::create(s.session(), "team-1");
    if (!a) {
        std::fprintf(stderr, "%s\n", a.error().message().c_str());
        return 1;
    }
    api = &*a;
    std::printf("peak RSS before the transfers: %ld MiB\n", peak_rss_mib());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nopenssl speed -evp aes-256-gcm (1 MiB blocks):\n");
    std::fflush(stdout);
    run({"openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "2", "-bytes", "1048576"}, std::nullopt);
    benchmark::Shutdown();
    return 0;
}
