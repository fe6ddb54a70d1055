#pragma once
// The SMTP state machine of one catcher connection: fed one line at a time, it
// answers what the connection must do next. It touches no socket, clock or
// database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvy::mail_catcher::smtp {

// Recipients accepted per transaction; more get "452 4.5.3 Too many recipients".
inline constexpr std::size_t kMaxRecipients = 1000;

struct Envelope {
    std::string sender;  // empty for the null sender
    std::vector<std::string> recipients;
    std::string data;  // lines with CR LF, dots unstuffed, without the final "."
};

struct Nothing {};
struct Reply {
    std::string text;  // without the final CR LF
};
struct Message {
    Envelope envelope;
};
struct Quit {};
using Step = std::variant<Nothing, Reply, Message, Quit>;

Step reply(std::string_view text);

struct Path {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;  // keyword upper-cased, value as given
};
// The path of a MAIL ("FROM:") or RCPT ("TO:") argument; none on a syntax error.
std::optional<Path> parse_path(std::string_view argument, std::string_view keyword);

class Session {
public:
    enum class State { Idle, SenderGiven, RecipientsGiven, Data, PlainAwaited, UserAwaited, PasswordAwaited };

    explicit Session(std::uint64_t max_size) : max_size_(max_size) {}

    // One received line without its LF and one trailing CR.
    Step feed_line(std::string_view line);
    void reset();

    State state() const { return state_; }
    // An over-long data line: the message is refused at its final ".".
    void mark_too_big();

private:
    Step command(std::string_view line);
    Step data_line(std::string_view line);
    Step credential(std::string_view line);
    Step auth(std::string_view argument);
    Step mail(std::string_view argument);
    Step rcpt(std::string_view argument);
    Step data();
    std::string ehlo_reply() const;

    Envelope envelope_;
    std::uint64_t max_size_;
    bool too_big_ = false;
    State state_ = State::Idle;
};

}  // namespace quorvy::mail_catcher::smtp
