#pragma once
// The SMTP state machine of one catcher connection: fed one line at a time, it
// answers what the connection must do next. It touches no socket, clock or
// database.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvy::mail_catcher::smtp {

// Recipients accepted per transaction, and the bytes of their paths together;
// more get "452 4.5.3 Too many recipients".
inline constexpr std::size_t kMaxRecipients = 1000;
inline constexpr std::size_t kMaxRecipientBytes = std::size_t{1} << 20;

// The bytes that all sessions of one listener may hold at once in the
// transactions they receive (sender, recipients and data) and hand over for
// storing: bounds per connection alone let many connections add up.
class SharedAllowance {
public:
    explicit SharedAllowance(std::uint64_t bytes) : left_(bytes) {}
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes) { left_.fetch_add(bytes); }
    std::uint64_t left() const { return left_.load(); }

private:
    std::atomic<std::uint64_t> left_;
};

// What one transaction holds of an allowance; given back when released or
// dropped, so it travels with the envelope until the message is stored.
class Share {
public:
    Share() = default;
    explicit Share(std::shared_ptr<SharedAllowance> from) : from_(std::move(from)) {}
    Share(Share&& other) noexcept : from_(std::move(other.from_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept;
    // A copy of an envelope holds nothing: only the received one is counted.
    Share(const Share&) {}
    Share& operator=(const Share& other) {
        if (this != &other) release();
        return *this;
    }
    ~Share() { release(); }
    // False, taking nothing, when the allowance has less left; always true without one.
    bool grow(std::uint64_t bytes);
    // Gives back up to `bytes` of what it holds.
    void shrink(std::uint64_t bytes);
    void release() { shrink(bytes_); }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::shared_ptr<SharedAllowance> from_;
    std::uint64_t bytes_ = 0;
};

struct Envelope {
    std::string sender;  // empty for the null sender
    std::vector<std::string> recipients;
    std::string data;  // lines with CR LF, dots unstuffed, without the final "."
    Share share{};     // what the three hold of the listener's allowance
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

    // Without an allowance, only max_size bounds a message.
    explicit Session(std::uint64_t max_size, std::shared_ptr<SharedAllowance> allowance = nullptr)
        : max_size_(max_size), allowance_(std::move(allowance)) {}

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

    // Why the message in progress is refused at its final ".".
    enum class Refusal { none, too_big, no_room };
    void refuse(Refusal why);
    void drop_data();
    Envelope fresh_envelope(std::string sender = {}) const;

    Envelope envelope_;
    std::uint64_t max_size_;
    std::shared_ptr<SharedAllowance> allowance_;
    std::size_t recipient_bytes_ = 0;
    Refusal refused_ = Refusal::none;
    State state_ = State::Idle;
};

}  // namespace quorvy::mail_catcher::smtp
