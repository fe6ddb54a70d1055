// The loopback receiver of the browser's redirect on the accept loop: one
// read per connection, a byte-exact answer, and only a request with the
// flow's state settles it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio.hpp>

#include "accept_loop/accept_loop.hpp"

#include "common/text.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kSilentLimit = std::chrono::seconds(5);
constexpr std::string_view kPageStart =
    "<!doctype html><meta charset=utf-8><title>Quorvy</title><body style=\"font:15px system-ui;padding:40px\">";

std::string request_target(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words;
    while (!line.empty()) {
        while (!line.empty() && common::is_ascii_space(line.front())) line.remove_prefix(1);
        std::size_t n = 0;
        while (n < line.size() && !common::is_ascii_space(line[n])) ++n;
        if (n > 0) words.push_back(line.substr(0, n));
        line.remove_prefix(n);
    }
    return words.size() < 2 ? std::string("/") : std::string(words[1]);
}

}  // namespace

std::string success_page() {
    return std::string(kPageStart) + "<h2>Signed in</h2><p>You can close this tab and go back to Quorvy.</p>";
}
std::string unfinished_page() {
    return std::string(kPageStart) + "<h2>Sign-in did not finish</h2><p>Go back to Quorvy and try again.</p>";
}
std::string not_found_answer() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }
std::string page_answer(std::string_view page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
}

std::optional<std::string> form_param(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view raw) {
        std::string plus(raw);
        for (auto& c : plus)
            if (c == '+') c = ' ';
        return common::utf8_lossy(common::percent_decode(plus));
    };
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (decode(piece.substr(0, eq)) == name)
                return eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

Judged judge_request(std::string_view bytes, std::string_view expected_state) {
    Judged out;
    const std::string text = common::utf8_lossy(bytes);
    const std::string target = request_target(text);
    if (!target.starts_with("/callback")) {
        out.answer = Judged::Answer::NotFound;
        return out;
    }
    auto url = parse_url("http://127.0.0.1" + target);
    if (!url) return out;
    const std::string query = url->query.value_or("");
    const auto state = form_param(query, "state");
    const auto code = form_param(query, "code");
    out.state_matches = state && *state == expected_state;
    out.answer = out.state_matches && code ? Judged::Answer::Success : Judged::Answer::Unfinished;
    if (!out.state_matches) return out;
    if (auto error = form_param(query, "error"))
        out.end = std::unexpected("the sign-in was refused: " + *error + " " +
                                  form_param(query, "error_description").value_or(""));
    else if (code)
        out.end = *code;
    return out;
}

struct Listener::Impl {
    int fd = -1;
    std::uint16_t port = 0;
    accept_loop::Bounds bounds = receiver_bounds();
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// The first request that settles the sign-in, shared by the connections.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<std::string, std::string>> end;

    void settle(std::expected<std::string, std::string> e) {
        {
            std::lock_guard lock(mutex);
            if (end) return;
            end = std::move(e);
        }
        changed.notify_all();
    }
};

// One read per connection, its byte-exact answer, then the close.
class ReceiverSession final : public accept_loop::Session {
public:
    ReceiverSession(std::shared_ptr<Outcome> outcome, std::string state)
        : outcome_(std::move(outcome)), state_(std::move(state)) {}

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        const Judged judged = judge_request(bytes.substr(0, kReceiveBuffer), state_);
        std::string answer;
        if (judged.answer == Judged::Answer::NotFound) answer = not_found_answer();
        if (judged.answer == Judged::Answer::Success) answer = page_answer(success_page());
        if (judged.answer == Judged::Answer::Unfinished) answer = page_answer(unfinished_page());
        conn.done();
        if (answer.empty()) conn.close();
        else conn.send(std::move(answer), accept_loop::Conn::After::close);
        if (judged.end) outcome_->settle(*judged.end);
    }

private:
    std::shared_ptr<Outcome> outcome_;
    std::string state_;
};

}  // namespace

accept_loop::Bounds receiver_bounds() {
    accept_loop::Bounds bounds;
    bounds.idle = kSilentLimit;
    bounds.request = kSilentLimit;
    bounds.request_from_wait = true;
    return bounds;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() { close(); }

std::expected<Listener, std::string> Listener::bind() { return bind_with(receiver_bounds()); }

std::expected<Listener, std::string> Listener::bind_with(accept_loop::Bounds bounds) {
    auto impl = std::make_unique<Impl>();
    impl->bounds = std::move(bounds);
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    impl->port = local.port();
    impl->fd = acceptor.release();
    return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_ && impl_->fd >= 0 ? impl_->port : 0; }

void Listener::close() {
    if (!impl_ || impl_->fd < 0) return;
    ::close(impl_->fd);
    impl_->fd = -1;
}

// Connections are served side by side, each allowed its own silence, so
// silent ones queued before the browser's cannot push it past the deadline.
std::optional<std::expected<std::string, std::string>> Listener::wait_for_code(std::string_view state,
                                                                               std::chrono::milliseconds deadline) {
    if (!impl_ || impl_->fd < 0) return std::expected<std::string, std::string>(std::unexpected(std::string("the receiver is closed")));
    auto outcome = std::make_shared<Outcome>();
    // The loop takes a copy of the descriptor: the listener stays open for another wait.
    const int fd = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::expected<std::string, std::string>(std::unexpected(std::string(std::strerror(errno))));
    accept_loop::Options options{accept_loop::Door::mcp_sign_in, fd, "127.0.0.1:" + std::to_string(impl_->port),
                                 impl_->bounds,
                                 [outcome, s = std::string(state)] { return std::make_unique<ReceiverSession>(outcome, s); },
                                 [outcome](const std::optional<std::string>& reason) {
                                     if (reason) outcome->settle(std::unexpected(*reason));
                                 },
                                 nullptr};
    std::shared_ptr<accept_loop::Loop> loop;
    if (auto failed = accept_loop::Loop::start(std::move(options), loop))
        return std::expected<std::string, std::string>(std::unexpected(*failed));
    std::optional<std::expected<std::string, std::string>> result;
    {
        std::unique_lock lock(outcome->mutex);
        if (outcome->changed.wait_for(lock, deadline, [&] { return outcome->end.has_value(); })) result = outcome->end;
    }
    loop->stop();
    return result;
}

}  // namespace quorvy::mcp_client::oauth
