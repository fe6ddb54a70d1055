#include "mail_catcher/smtp_session.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "mail_catcher/text.hpp"

namespace quorvy::mail_catcher::smtp {

namespace {
constexpr std::string_view kBadSyntax = "500 5.5.2 Error: bad syntax";
constexpr std::string_view kNotRecognized = "500 5.5.2 Error: command not recognized";
constexpr std::string_view kOk = "250 2.0.0 Ok";
constexpr std::string_view kNeedMail = "503 5.5.1 Error: need MAIL command";
constexpr std::string_view kAuthOk = "235 2.7.0 Authentication successful";
constexpr std::string_view kAuthAborted = "501 5.7.0 Authentication aborted";
constexpr std::string_view kAskUser = "334 VXNlcm5hbWU6";
constexpr std::string_view kAskPassword = "334 UGFzc3dvcmQ6";
constexpr std::string_view kSizeExceeded = "552 5.3.4 Message size exceeds fixed maximum message size";
constexpr std::string_view kTooBig = "552 5.3.4 Message too big for system";
constexpr std::string_view kNoRoom = "452 4.3.1 Insufficient system storage";
constexpr std::string_view kTooManyRecipients = "452 4.5.3 Too many recipients";

enum class SizeCheck { Ok, Syntax, TooLarge };

SizeCheck check_size(std::string_view value, std::uint64_t max) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return SizeCheck::Syntax;
    for (char c : value)
        if (c < '0' || c > '9') return SizeCheck::Syntax;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return SizeCheck::TooLarge;
    if (ec != std::errc() || ptr != value.data() + value.size()) return SizeCheck::Syntax;
    return n > max ? SizeCheck::TooLarge : SizeCheck::Ok;
}
}  // namespace

Step reply(std::string_view text) { return Reply{std::string(text)}; }

bool SharedAllowance::take(std::uint64_t bytes) {
    std::uint64_t left = left_.load();
    do {
        if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
}

Share& Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        from_ = std::move(other.from_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool Share::grow(std::uint64_t bytes) {
    if (!from_) return true;
    if (!from_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
}

void Share::shrink(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (from_ && bytes > 0) from_->give(bytes);
    bytes_ -= bytes;
}

std::optional<Path> parse_path(std::string_view argument, std::string_view keyword) {
    std::string_view arg = text::trim(argument);
    if (arg.size() < keyword.size() || !text::ascii_iequals(arg.substr(0, keyword.size()), keyword))
        return std::nullopt;
    std::string_view rest = text::trim_start(arg.substr(keyword.size()));
    std::size_t pos = 0, token_end = rest.size();
    while (pos < rest.size()) {
        std::size_t at = pos;
        if (text::is_white_space(text::next_char(rest, pos))) {
            token_end = at;
            break;
        }
    }
    std::string_view token = text::trim(rest.substr(0, token_end));
    while (!token.empty() && token.front() == '<') token.remove_prefix(1);
    while (!token.empty() && token.back() == '>') token.remove_suffix(1);
    Path out;
    out.path = std::string(text::trim(token));
    for (auto word : text::split_white_space(rest.substr(token_end))) {
        auto eq = word.find('=');
        if (eq == std::string_view::npos)
            out.params.emplace_back(text::ascii_upper(word), std::string());
        else
            out.params.emplace_back(text::ascii_upper(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    return out;
}

Envelope Session::fresh_envelope(std::string sender) const {
    Envelope out;
    out.sender = std::move(sender);
    out.share = Share(allowance_);
    return out;
}

void Session::reset() {
    envelope_ = Envelope{};
    recipient_bytes_ = 0;
    refused_ = Refusal::none;
    state_ = State::Idle;
}

// What the data held goes back at once; the sender and recipients stay held
// until the transaction ends.
void Session::drop_data() {
    envelope_.share.shrink(envelope_.data.size());
    envelope_.data.clear();
    envelope_.data.shrink_to_fit();
}

void Session::refuse(Refusal why) {
    if (refused_ == Refusal::none) refused_ = why;
    drop_data();
}

void Session::mark_too_big() { refuse(Refusal::too_big); }

Step Session::feed_line(std::string_view line) {
    switch (state_) {
        case State::Data: return data_line(line);
        case State::PlainAwaited:
        case State::UserAwaited:
        case State::PasswordAwaited: return credential(line);
        default: return command(line);
    }
}

Step Session::credential(std::string_view line) {
    const bool aborted = line == "*";
    if (state_ == State::UserAwaited && !aborted) {
        state_ = State::PasswordAwaited;
        return reply(kAskPassword);
    }
    state_ = State::Idle;
    return reply(aborted ? kAuthAborted : kAuthOk);
}

Step Session::data_line(std::string_view line) {
    if (line == ".") {
        state_ = State::Idle;
        const Refusal refused = std::exchange(refused_, Refusal::none);
        recipient_bytes_ = 0;
        if (refused != Refusal::none) {
            envelope_ = Envelope{};
            return reply(refused == Refusal::too_big ? kTooBig : kNoRoom);
        }
        Message m{std::move(envelope_)};
        envelope_ = Envelope{};
        return m;
    }
    if (refused_ != Refusal::none) return Nothing{};
    if (line.size() >= 2 && line.front() == '.') line.remove_prefix(1);
    if (envelope_.data.size() + line.size() + 2 > max_size_) {
        mark_too_big();
        return Nothing{};
    }
    if (!envelope_.share.grow(line.size() + 2)) {
        refuse(Refusal::no_room);
        return Nothing{};
    }
    envelope_.data.append(line);
    envelope_.data.append("\r\n");
    return Nothing{};
}

std::string Session::ehlo_reply() const {
    return "250-quorvy\r\n250-SIZE " + std::to_string(max_size_) +
           "\r\n250-8BITMIME\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8";
}

Step Session::command(std::string_view raw) {
    const std::string decoded = common::utf8_lossy(raw);
    std::string_view line = text::trim(decoded);
    if (line.empty()) return reply(kBadSyntax);
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view argument = space == std::string_view::npos ? std::string_view() : text::trim(line.substr(space + 1));
    while (!word.empty() && word.back() == ':') word.remove_suffix(1);
    const std::string verb = text::ascii_upper(word);

    if (verb == "STARTTLS") return reply("502 5.5.1 STARTTLS not supported: this is a plaintext loopback catcher");
    if (verb == "HELO") {
        reset();
        return reply("250 quorvy");
    }
    if (verb == "EHLO") {
        reset();
        return reply(ehlo_reply());
    }
    if (verb == "AUTH") return auth(argument);
    if (verb == "MAIL") return mail(argument);
    if (verb == "RCPT") return rcpt(argument);
    if (verb == "DATA") return data();
    if (verb == "RSET") {
        reset();
        return reply(kOk);
    }
    if (verb == "NOOP") return reply(kOk);
    if (verb == "VRFY") return reply("252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery");
    if (verb == "EXPN" || verb == "HELP") return reply("502 5.5.1 Command not implemented");
    if (verb == "QUIT") return Quit{};
    return reply(kNotRecognized);
}

Step Session::auth(std::string_view argument) {
    if (state_ == State::SenderGiven || state_ == State::RecipientsGiven)
        return reply("503 5.5.1 Error: MAIL transaction in progress");
    auto space = argument.find(' ');
    const std::string mechanism = text::ascii_upper(argument.substr(0, space));
    const bool initial =
        space != std::string_view::npos && !text::trim(argument.substr(space + 1)).empty();
    if (mechanism == "PLAIN") {
        if (initial) return reply(kAuthOk);
        state_ = State::PlainAwaited;
        return reply("334 ");
    }
    if (mechanism == "LOGIN") {
        state_ = initial ? State::PasswordAwaited : State::UserAwaited;
        return reply(initial ? kAskPassword : kAskUser);
    }
    return reply("504 5.5.4 Unrecognized authentication type");
}

Step Session::mail(std::string_view argument) {
    if (state_ == State::SenderGiven || state_ == State::RecipientsGiven)
        return reply("503 5.5.1 Error: nested MAIL command");
    auto path = parse_path(argument, "FROM:");
    if (!path) return reply("501 5.5.4 Syntax: MAIL FROM:<address>");
    for (const auto& [keyword, value] : path->params) {
        if (keyword != "SIZE") continue;
        switch (check_size(value, max_size_)) {
            case SizeCheck::Syntax: return reply("501 5.5.4 Syntax: SIZE=<bytes>");
            case SizeCheck::TooLarge: return reply(kSizeExceeded);
            case SizeCheck::Ok: break;
        }
        break;
    }
    Envelope fresh = fresh_envelope(std::move(path->path));
    if (!fresh.share.grow(fresh.sender.size())) return reply(kNoRoom);
    envelope_ = std::move(fresh);
    recipient_bytes_ = 0;
    refused_ = Refusal::none;
    state_ = State::SenderGiven;
    return reply("250 2.1.0 Ok");
}

Step Session::rcpt(std::string_view argument) {
    if (state_ == State::Idle) return reply(kNeedMail);
    auto path = parse_path(argument, "TO:");
    if (!path) return reply("501 5.5.4 Syntax: RCPT TO:<address>");
    if (path->path.empty()) return reply("501 5.1.3 Bad recipient address syntax");
    if (envelope_.recipients.size() >= kMaxRecipients || recipient_bytes_ + path->path.size() > kMaxRecipientBytes)
        return reply(kTooManyRecipients);
    if (!envelope_.share.grow(path->path.size())) return reply(kNoRoom);
    recipient_bytes_ += path->path.size();
    envelope_.recipients.push_back(std::move(path->path));
    state_ = State::RecipientsGiven;
    return reply("250 2.1.5 Ok");
}

Step Session::data() {
    if (state_ == State::Idle) return reply(kNeedMail);
    if (state_ == State::SenderGiven) return reply("503 5.5.1 Error: need RCPT command");
    drop_data();
    refused_ = Refusal::none;
    state_ = State::Data;
    return reply("354 End data with <CR><LF>.<CR><LF>");
}

}  // namespace quorvy::mail_catcher::smtp
