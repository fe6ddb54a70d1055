#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include <csignal>

namespace quorvy_mcp_bridge {
namespace {

// An event-stream answer read with the client's wait for each piece.
class AnswerStream final : public EventStream {
public:
    AnswerStream(std::unique_ptr<Answer> answer, std::optional<std::chrono::milliseconds> limit)
        : answer_(std::move(answer)), limit_(limit) {}
    bool read_piece(std::string& into) override { return answer_->read_piece(into, limit_); }

private:
    std::unique_ptr<Answer> answer_;
    std::optional<std::chrono::milliseconds> limit_;
};

bool is_event_stream(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string t;
    for (const char c : *content_type) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
        t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return t.starts_with("text/event-stream");
}

// One message to the endpoint and its answer to the output; false when
// writing to the output failed.
bool exchange(const Message& m, const std::shared_ptr<Output>& out, const Settings& settings, const Clients& clients) {
    const bool listen = m.method == "subscriptions/listen";
    const HttpClient& client = listen ? clients.stream() : clients.general();
    auto answer = client.post(settings.url, request_headers(m, settings.token, client_name()), m.body);
    if (!answer) {
        const std::string text =
            answer.error() == SendFailure::head_timeout ? head_timeout_text(settings.limits.head) : std::string(NOT_RUNNING);
        return write_line(*out, error_line(m.id, 1001, text));
    }
    const auto content_type = (*answer)->header("content-type");
    if (is_event_stream(content_type)) {
        std::optional<std::chrono::milliseconds> piece_limit;
        if (!listen) piece_limit = settings.limits.piece;
        auto stream = std::make_shared<AnswerStream>(std::move(*answer), piece_limit);
        try {
            std::thread([stream, out, id = m.id] { pump_sse(*stream, *out, id); }).detach();
        } catch (const std::system_error&) {
            // Without a relay this answer cannot be passed on.
            if (!m.is_notification()) return write_line(*out, error_line(m.id, 1001, STREAM_CLOSED));
        }
        return true;
    }
    const long status = (*answer)->status();
    const bool quiet = status == 202 || m.is_notification();
    std::string bytes;
    switch ((*answer)->read_all(bytes, settings.limits.body)) {
    case Answer::Whole::read: break;
    case Answer::Whole::unfinished: return quiet || write_line(*out, error_line(m.id, 1001, UNFINISHED));
    case Answer::Whole::too_large: return quiet || write_line(*out, error_line(m.id, 1001, too_large_text()));
    }
    const std::string body = decode_body(bytes, content_type);
    if (text::trim(body).empty()) {
        if (quiet) return true;
        return write_line(*out, error_line(m.id, 1001, status == 401 ? std::string(TOKEN_REJECTED) : refused_text(status)));
    }
    return write_line(*out, text::flatten_line_breaks(body));
}

} // namespace

bool next_input_line(std::istream& in, std::string& line, bool& too_long, std::size_t max) {
    const auto read = quorvy::common::read_line(in, line, max);
    too_long = read == quorvy::common::LineRead::TooLong;
    return read != quorvy::common::LineRead::End;
}

void run_loop(std::istream& in, const std::shared_ptr<Output>& out, const Settings& settings, const Clients& clients) {
    std::string line;
    bool too_long = false;
    while (next_input_line(in, line, too_long)) {
        if (too_long) {
            if (!write_line(*out, error_line(nullptr, -32700, "Parse error"))) return;
            continue;
        }
        LineOutcome outcome = read_line(line);
        if (outcome.kind == LineOutcome::Kind::unreadable) return;
        if (outcome.kind == LineOutcome::Kind::blank) continue;
        if (outcome.kind == LineOutcome::Kind::parse_error) {
            if (!write_line(*out, error_line(nullptr, -32700, "Parse error"))) return;
            continue;
        }
        const Message& m = outcome.message;
        if (m.method == "initialize" && m.client_name) remember_client_name(*m.client_name);
        if (!exchange(m, out, settings, clients)) return;
    }
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Arguments a = scan_arguments(args);
    if (a.help) {
        std::fputs(help_text().c_str(), stderr);
        return 0;
    }
    if (!url_allowed(a.url)) {
        std::fputs(refusal_text(a.url).c_str(), stderr);
        return 2;
    }
    Settings settings;
    settings.url = canonical_url(a.url);
    if (const char* token = std::getenv(TOKEN_VARIABLE.data()); token && text::valid_utf8(token)) settings.token = token;
    auto clients = Clients::build(settings.limits);
    if (!clients) {
        std::fputs(("quorvy-mcp-bridge: could not build an HTTP client: " + clients.error() + "\n").c_str(), stderr);
        return 1;
    }
    // A closed standard output shows up as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    run_loop(std::cin, std::make_shared<FdOutput>(1), settings, *clients);
    return 0;
}

} // namespace quorvy_mcp_bridge
