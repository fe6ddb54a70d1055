// The loopback receiver of the browser's redirect: one read per connection,
// a byte-exact answer, and only a request with the flow's state settles it.
#include <boost/asio.hpp>

#include "common/text.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
    asio::io_context io;
    tcp::acceptor acceptor{io};

    // Runs the context until the operation finished or the time is up; an
    // unfinished operation is cancelled and drained.
    bool run_until(const bool& done, Clock::time_point until, asio::basic_socket<tcp>* socket) {
        io.restart();
        while (!done && Clock::now() < until) io.run_one_until(until);
        if (done) return true;
        boost::system::error_code ignored;
        if (socket)
            socket->cancel(ignored);
        else
            acceptor.cancel(ignored);
        io.restart();
        while (!done) io.run_one();
        return false;
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() { close(); }

std::expected<Listener, std::string> Listener::bind() {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    auto at = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : at.port();
}

void Listener::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::optional<std::expected<std::string, std::string>> Listener::wait_for_code(std::string_view state,
                                                                               std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    auto& io = impl_->io;
    std::vector<char> buffer(kReceiveBuffer);
    while (true) {
        tcp::socket socket(io);
        bool accepted = false;
        boost::system::error_code accept_error;
        impl_->acceptor.async_accept(socket, [&](const boost::system::error_code& ec) {
            accept_error = ec;
            accepted = true;
        });
        if (!impl_->run_until(accepted, end, nullptr)) return std::nullopt;
        if (accept_error) return std::expected<std::string, std::string>(std::unexpected(accept_error.message()));

        bool read = false;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
            got = ec ? 0 : n;
            read = true;
        });
        const auto silent_until = std::min(end, Clock::now() + kSilentLimit);
        if (!impl_->run_until(read, silent_until, &socket)) {
            if (Clock::now() >= end) return std::nullopt;
            continue;  // a silent connection is closed unanswered
        }
        const Judged judged = judge_request(std::string_view(buffer.data(), got), state);
        std::string answer;
        if (judged.answer == Judged::Answer::NotFound) answer = not_found_answer();
        if (judged.answer == Judged::Answer::Success) answer = page_answer(success_page());
        if (judged.answer == Judged::Answer::Unfinished) answer = page_answer(unfinished_page());
        if (!answer.empty()) {
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(answer), ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (judged.end) return *judged.end;
        if (Clock::now() >= end) return std::nullopt;
    }
}

}  // namespace quorvy::mcp_client::oauth
