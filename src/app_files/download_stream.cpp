#include "app_files/download_stream.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "app_files/file_io.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"

namespace quorvy::app_files::download {

namespace {

using Clock = std::chrono::steady_clock;

// Raised by stop_downloads: a download that started under an older count ends.
std::atomic<std::uint64_t> g_stops{0};

std::string hex(const unsigned char* bytes, std::size_t n) {
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 3'600'000 == 0) return std::to_string(d.count() / 3'600'000) + " h";
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string too_large(std::uint64_t limit) {
    return "Download too large: more than " + std::to_string(limit) + " bytes";
}

// The host exactly as the transfer engine will read it from the address.
std::string engine_host(const std::string& url) {
    CURLU* u = curl_url();
    std::string out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
        out = common::ascii_lower(host);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class BodySink final : public http_request::ResponseSink {
public:
    BodySink(Job& job, http_request::Deadlines& deadlines)
        : job_(job), deadlines_(deadlines), digest_(EVP_MD_CTX_new()), stops_(g_stops.load()),
          ends_(Clock::now() + job.settings.total_timeout) {
        EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
    }

    std::optional<std::string> cancelled() const override {
        if (g_stops.load() != stops_) return std::string(kDownloadCancelled);
        if (Clock::now() >= ends_)
            return (head_seen() ? "Download stream error: not finished within " : "Download failed: not finished within ") +
                   duration_text(job_.settings.total_timeout);
        return std::nullopt;
    }

    std::expected<void, std::string> on_head(const http_request::ResponseHead& head) override {
        if (head.status < 200 || head.status > 299) return refuse("Download failed: HTTP " + std::to_string(head.status));
        if (head.content_length && *head.content_length > job_.size_limit) return refuse(too_large(job_.size_limit));
        auto destination = job_.destination();
        if (!destination) return refuse(destination.error());
        auto file = PendingFile::create(*destination);
        if (!file) return refuse("Failed to create file: " + file.error());
        file_.emplace(std::move(*file));
        total_ = head.content_length;
        deadlines_.body = Clock::now() + job_.settings.stall_timeout;
        return {};
    }

    std::expected<void, std::string> on_data(std::string_view chunk) override {
        deadlines_.body = Clock::now() + job_.settings.stall_timeout;
        if (chunk.size() > job_.size_limit - bytes_) return refuse(too_large(job_.size_limit));
        EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
        if (auto w = file_->write(chunk.data(), chunk.size()); !w) return refuse("Failed to write file: " + w.error());
        bytes_ += chunk.size();
        if (job_.progress) {
            auto now = Clock::now();
            if (now - last_report_ >= std::chrono::milliseconds(250)) {
                last_report_ = now;
                job_.progress(bytes_, total_);
            }
        }
        return {};
    }

    bool head_seen() const { return file_.has_value(); }
    const std::optional<std::string>& refusal() const { return refusal_; }

    std::expected<Fetched, std::string> finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(digest_.get(), md, &n);
        if (job_.progress) job_.progress(bytes_, total_);
        return Fetched{std::move(*file_), hex(md, n), bytes_};
    }

private:
    std::expected<void, std::string> refuse(std::string message) {
        refusal_ = message;
        return std::unexpected(std::move(message));
    }

    Job& job_;
    http_request::Deadlines& deadlines_;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
    std::optional<PendingFile> file_;
    std::optional<std::uint64_t> total_;
    std::uint64_t bytes_ = 0;
    Clock::time_point last_report_ = Clock::now();
    std::optional<std::string> refusal_;
    std::uint64_t stops_;
    Clock::time_point ends_;
};

}  // namespace

// ---- PendingFile ----------------------------------------------------------------

std::expected<PendingFile, std::string> PendingFile::create(const Path& destination) {
    const Path folder = destination.parent_path();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) return PendingFile(fd, destination, {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(io::errno_text());
    auto tag = common::random_bytes(8);
    if (!tag) return std::unexpected(tag.error());
    std::string name = ".partial-" + hex(tag->data(), tag->size()) + "-" + destination.filename().string();
    Path named = folder / name;
    fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io::errno_text());
    return PendingFile(fd, destination, named);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), destination_(std::move(other.destination_)), named_(std::move(other.named_)) {
    other.named_.clear();
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!named_.empty()) ::unlink(named_.c_str());
    named_.clear();
}

std::expected<void, std::string> PendingFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::errno_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> PendingFile::flush() {
    if (fd_ < 0) return std::unexpected("the file was already given up");
    if (::fsync(fd_) != 0) return std::unexpected(io::errno_text());
    return {};
}

std::expected<void, std::string> PendingFile::publish() {
    if (fd_ < 0) return std::unexpected("the file was already given up");
    if (named_.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return std::unexpected(io::errno_text());
    } else {
        if (::rename(named_.c_str(), destination_.c_str()) != 0) return std::unexpected(io::errno_text());
        named_.clear();
    }
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        // A late write error: the published file may be short, so it goes too.
        auto error = io::errno_text();
        ::unlink(destination_.c_str());
        return std::unexpected(error);
    }
    return {};
}

// ---- the transfer ---------------------------------------------------------------

std::expected<Fetched, std::string> fetch(Job job) {
    using namespace http_request;
    const auto stall = job.settings.stall_timeout;
    Deadlines deadlines;
    deadlines.head = Clock::now() + stall;

    ClientSettings settings;
    settings.total_timeout.reset();
    settings.connect_timeout = stall;
    settings.user_agent.clear();
    settings.cookie_store = false;
    // Every hop stays on https and on an allowed host, as the engine reads it.
    settings.redirect_rule = [&job, &deadlines, stall](std::size_t urls_requested, const std::string& next) {
        if (urls_requested >= kMaxRequestedUrls) return RedirectDecision{RedirectDecision::Kind::Fail, "too many redirects"};
        auto gate = release_host_allowed(next, job.extra_hosts, job.settings.hosts);
        if (!gate) return RedirectDecision{RedirectDecision::Kind::Fail, "redirect refused: " + gate.error()};
        if (engine_host(next) != gate->host)
            return RedirectDecision{RedirectDecision::Kind::Fail,
                                    "redirect refused: Download URL must be from the official release server"};
        deadlines.head = Clock::now() + stall;
        return RedirectDecision{};
    };
    if (!job.settings.extra_root_certificates.empty()) {
        TlsConfig tls;
        tls.ca_certs.assign(job.settings.extra_root_certificates.begin(), job.settings.extra_root_certificates.end());
        auto applied = apply_tls_config(std::move(settings), tls, target_host(job.url));
        if (!applied) return std::unexpected("Download failed: " + applied.error());
        settings = std::move(applied->first);
    }
    auto client = Client::build(std::move(settings));
    if (!client) return std::unexpected("Download failed: " + client.error());

    BodySink sink(job, deadlines);
    OutgoingRequest request{"GET", job.url, {}, std::nullopt};
    auto sent = client->send(std::move(request), sink, std::nullopt, deadlines);
    if (!sent) {
        if (sink.refusal()) return std::unexpected(*sink.refusal());
        const auto& f = sent.error();
        if (f.kind == SendFailure::Kind::Sink && sink.cancelled()) return std::unexpected(*sink.cancelled());
        if (f.kind == SendFailure::Kind::Sink)  // a deadline passed: nothing arrived for the stall time
            return std::unexpected(sink.head_seen()
                                       ? "Download stream error: no data received for " + duration_text(stall)
                                       : "Download failed: no answer within " + duration_text(stall));
        if (f.kind == SendFailure::Kind::Body || sink.head_seen())
            return std::unexpected("Download stream error: " + f.error.message);
        return std::unexpected("Download failed: " + f.error.message);
    }
    if (!sink.head_seen()) return std::unexpected(std::string("Download failed: no answer head received"));
    return sink.finish();
}

}  // namespace quorvy::app_files::download

namespace quorvy::app_files {

void stop_downloads() { download::g_stops.fetch_add(1); }

}  // namespace quorvy::app_files

namespace quorvy::app_files::download {

bool checksum_matches(const std::string& digest_hex, const std::string& expected) {
    return common::ascii_lower(digest_hex) == common::ascii_lower(expected);
}

std::optional<std::string> final_name(const std::string& text) {
    std::optional<std::string> last;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto slash = text.find('/', at);
        auto part = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    // A NUL would cut the name short at the system call.
    if (!last || *last == ".." || last->find('\0') != std::string::npos) return std::nullopt;
    return last;
}

}  // namespace quorvy::app_files::download
