#pragma once
// The one bounded reader for what comes from outside: answer bodies, lines
// and event streams are held in memory only up to a bound. Passing the bound
// is an error the caller reports and ends the connection on, or for a line
// read by the skipping feed, passes over to the next line; nothing is ever
// cut silently. Header only and free of other headers of the program, so the
// bridge program and the fuzz targets use the same code.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvy::common {

// The bound for a protocol message (an answer body, a line, an event) where
// nothing else gives one.
inline constexpr std::size_t kMessageLimit = std::size_t{64} << 20;

// "<what> is over <limit> bytes"
inline std::string over_limit(std::string_view what, std::size_t limit) {
    return std::string(what) + " is over " + std::to_string(limit) + " bytes";
}

namespace bounded_detail {
// Room kept between uses; a buffer that grew past it is given back.
inline constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
inline void release(std::string& s) {
    if (s.capacity() > kKeptCapacity) std::string().swap(s);
    else s.clear();
}
}  // namespace bounded_detail

// A body collected up to a bound. Once the bound is passed nothing more is
// kept, the bytes held are dropped and every later append fails again.
class BoundedBody {
public:
    // error: the text given past the bound (empty: over_limit("the answer", limit)).
    explicit BoundedBody(std::size_t limit = kMessageLimit, std::string error = {})
        : limit_(limit), error_(error.empty() ? over_limit("the answer", limit) : std::move(error)) {}

    // A declared length over the bound fails before any byte is read.
    std::expected<void, std::string> expect(std::optional<std::uint64_t> declared) {
        if (declared && *declared > limit_) return fail();
        return {};
    }
    std::expected<void, std::string> append(std::string_view bytes) {
        if (over_ || bytes.size() > limit_ - bytes_.size()) return fail();
        bytes_.append(bytes);
        return {};
    }
    // Starts over for another answer (a redirect, a retry).
    void clear() {
        over_ = false;
        bounded_detail::release(bytes_);
    }

    bool over() const { return over_; }
    const std::string& error() const { return error_; }
    std::size_t limit() const { return limit_; }
    std::size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }
    std::string& bytes() { return bytes_; }
    std::string take() { return std::exchange(bytes_, std::string()); }

private:
    std::unexpected<std::string> fail() {
        over_ = true;
        std::string().swap(bytes_);
        return std::unexpected(error_);
    }
    std::size_t limit_;
    std::string error_;
    std::string bytes_;
    bool over_ = false;
};

// Splits a byte stream into lines at LF, a CR before the LF dropped. A line
// longer than the bound (its unfinished rest included) fails the feed, and
// the splitter stays failed. on_line(std::string_view) sees each line once;
// the view lives until it returns.
class LineSplitter {
public:
    // error: the text given past the bound (empty: over_limit("a line", limit)).
    explicit LineSplitter(std::size_t limit = kMessageLimit, std::string error = {})
        : limit_(limit), error_(error.empty() ? over_limit("a line", limit) : std::move(error)) {}

    template <class F>
    std::expected<void, std::string> feed(std::string_view bytes, F&& on_line) {
        if (failed_) return std::unexpected(error_);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t lf = bytes.find('\n', at);
            const std::string_view piece = bytes.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
            // One byte more than the bound may be the CR of a CR LF.
            if (piece.size() > limit_ + 1 - pending_.size()) return fail();
            if (lf == std::string_view::npos) {
                pending_.append(piece);
                break;
            }
            std::string_view line = piece;
            if (!pending_.empty()) {
                pending_.append(piece);
                line = pending_;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.size() > limit_) return fail();
            on_line(line);
            bounded_detail::release(pending_);
            at = lf + 1;
        }
        return {};
    }

    // The unterminated rest at the end of the stream, as a last line.
    template <class F>
    std::expected<void, std::string> finish(F&& on_line) {
        if (failed_) return std::unexpected(error_);
        if (pending_.empty()) return {};
        std::string_view line(pending_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > limit_) return fail();
        on_line(line);
        bounded_detail::release(pending_);
        return {};
    }

    // A line over the bound seen by the skipping feed: its first bytes, and
    // once it has ended its last ones (a CR before the LF dropped).
    struct LongLine {
        std::string_view head;
        std::string_view tail;
        bool ended = false;
    };
    static constexpr std::size_t kLongHead = 4096;
    static constexpr std::size_t kLongTail = 256;

    // As feed, but a line over the bound is passed over rather than failing:
    // its bytes are dropped as they come, on_long(const LongLine&) sees it
    // when it passes the bound and again when it ends, and the lines after
    // it are split as usual. The stream stays in step, since a line ends only
    // at its LF.
    template <class F, class G>
    std::expected<void, std::string> feed(std::string_view bytes, F&& on_line, G&& on_long) {
        if (failed_) return std::unexpected(error_);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t lf = bytes.find('\n', at);
            const std::string_view piece = bytes.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
            if (!skipping_ && piece.size() > limit_ + 1 - pending_.size()) {
                begin_long(piece);
                on_long(LongLine{long_head_, {}, false});
            }
            if (skipping_) {
                keep_tail(piece);
                if (lf == std::string_view::npos) break;
                end_long(on_long);
                at = lf + 1;
                continue;
            }
            if (lf == std::string_view::npos) {
                pending_.append(piece);
                break;
            }
            std::string_view line = piece;
            if (!pending_.empty()) {
                pending_.append(piece);
                line = pending_;
            }
            const std::string_view raw = line;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.size() > limit_) {
                begin_long_whole(line, raw);
                on_long(LongLine{long_head_, {}, false});
                end_long(on_long);
            } else {
                on_line(line);
                bounded_detail::release(pending_);
            }
            at = lf + 1;
        }
        return {};
    }

    // The unterminated rest at the end of the stream, as a last line.
    template <class F, class G>
    std::expected<void, std::string> finish(F&& on_line, G&& on_long) {
        if (failed_) return std::unexpected(error_);
        if (!skipping_) {
            std::string_view line(pending_);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.size() > limit_) {
                begin_long_whole(line, pending_);
                on_long(LongLine{long_head_, {}, false});
            }
        }
        if (skipping_) {
            end_long(on_long);
            return {};
        }
        return finish(on_line);
    }

    // The bytes of the line still open.
    std::size_t pending() const { return pending_.size(); }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    std::unexpected<std::string> fail() {
        failed_ = true;
        std::string().swap(pending_);
        return std::unexpected(error_);
    }
    // The open line becomes a long one: its head is kept (the same bytes
    // however the line was cut), the rest let go but for the last bytes
    // held, which may be its tail.
    void begin_long(std::string_view piece) {
        skipping_ = true;
        const std::size_t head = std::min(kLongHead, limit_ + 1);
        long_head_.assign(pending_, 0, std::min(pending_.size(), head));
        long_head_.append(piece.substr(0, head - long_head_.size()));
        long_tail_.assign(pending_, pending_.size() - std::min(pending_.size(), kLongTail));
        std::string().swap(pending_);
    }
    // A whole line one byte over the bound with no CR (raw: with its CR, if
    // any) is long all the same; it may be a view of pending_.
    void begin_long_whole(std::string_view line, std::string_view raw) {
        skipping_ = true;
        long_head_.assign(line.substr(0, std::min(kLongHead, limit_ + 1)));
        long_tail_.assign(raw.substr(raw.size() - std::min(raw.size(), kLongTail)));
        std::string().swap(pending_);
    }
    void keep_tail(std::string_view piece) {
        if (piece.size() >= kLongTail) {
            long_tail_.assign(piece.substr(piece.size() - kLongTail));
            return;
        }
        long_tail_.append(piece);
        if (long_tail_.size() > kLongTail) long_tail_.erase(0, long_tail_.size() - kLongTail);
    }
    template <class G>
    void end_long(G& on_long) {
        std::string_view tail = long_tail_;
        if (tail.ends_with('\r')) tail.remove_suffix(1);
        on_long(LongLine{long_head_, tail, true});
        skipping_ = false;
        long_head_.clear();
        long_tail_.clear();
    }
    std::size_t limit_;
    std::string error_;
    std::string pending_;
    bool failed_ = false;
    bool skipping_ = false;
    std::string long_head_;
    std::string long_tail_;
};

// One event of a text/event-stream.
struct StreamEvent {
    std::string type;  // the "event" field; empty when none was given
    std::string data;  // the "data" lines joined by LF
    std::optional<std::string> id;
    std::optional<std::uint64_t> retry;
};

// Parses a text/event-stream: lines end at CR LF, LF or CR; the fields are
// data, event, id and retry; comments and unknown fields are skipped; a blank
// line ends an event that holds at least one data line. Bytes are passed on
// as they came (the caller decodes them). The open line and the fields of
// the open event together are held to the bound; past it the feed fails and
// the splitter stays failed. on_event(StreamEvent&&) sees each event.
class EventStreamSplitter {
public:
    // error: the text given past the bound (empty: over_limit("an event", limit)).
    explicit EventStreamSplitter(std::size_t limit = kMessageLimit, std::string error = {})
        : limit_(limit), error_(error.empty() ? over_limit("an event", limit) : std::move(error)) {}

    template <class F>
    std::expected<void, std::string> feed(std::string_view bytes, F&& on_event) {
        if (failed_) return std::unexpected(error_);
        std::size_t at = 0;
        if (after_cr_ && !bytes.empty()) {
            after_cr_ = false;
            if (bytes.front() == '\n') at = 1;
        }
        while (at < bytes.size()) {
            const std::size_t end = bytes.find_first_of("\r\n", at);
            const std::string_view piece =
                bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (piece.size() > limit_ - held()) return fail();
            if (end == std::string_view::npos) {
                line_.append(piece);
                break;
            }
            std::string_view line = piece;
            if (!line_.empty()) {
                line_.append(piece);
                line = line_;
            }
            end_line(line, on_event);
            bounded_detail::release(line_);
            if (held() > limit_) return fail();
            at = end + 1;
            if (bytes[end] == '\r') {
                if (at == bytes.size()) after_cr_ = true;
                else if (bytes[at] == '\n') ++at;
            }
        }
        return {};
    }

    // At the end of the stream: the unterminated last line is read and an
    // event still open is passed on, as if a blank line had come.
    template <class F>
    std::expected<void, std::string> finish(F&& on_event) {
        if (failed_) return std::unexpected(error_);
        if (!line_.empty()) {
            end_line(std::string_view(line_), on_event);
            bounded_detail::release(line_);
        }
        end_line(std::string_view(), on_event);
        return {};
    }

    // The bytes of the open line and event.
    std::size_t pending() const { return held(); }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    std::size_t held() const { return line_.size() + event_.type.size() + event_.data.size() + (event_.id ? event_.id->size() : 0); }

    template <class F>
    void end_line(std::string_view line, F& on_event) {
        if (line.empty()) {
            if (has_data_) on_event(std::move(event_));
            event_ = StreamEvent{};
            has_data_ = false;
            return;
        }
        if (line.front() == ':') return;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "data") {
            if (has_data_) event_.data.push_back('\n');
            event_.data.append(value);
            has_data_ = true;
        } else if (name == "event") {
            event_.type.assign(value);
        } else if (name == "id") {
            if (value.find('\0') == std::string_view::npos) event_.id.emplace(value);
        } else if (name == "retry") {
            std::uint64_t n = 0;
            bool digits = !value.empty() && value.size() <= 18;
            for (char c : value) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits) event_.retry = n;
        }
    }

    std::unexpected<std::string> fail() {
        failed_ = true;
        std::string().swap(line_);
        event_ = StreamEvent{};
        return std::unexpected(error_);
    }

    std::size_t limit_;
    std::string error_;
    std::string line_;
    StreamEvent event_;
    bool has_data_ = false;
    bool after_cr_ = false;
    bool failed_ = false;
};

// What read_line found.
enum class LineRead { Line, TooLong, End };

// Reads the next line of a stream (a file, a pipe) at LF, a CR before it
// dropped, the unterminated last line included. A line longer than the bound
// is read through to its end without being held: TooLong, with line empty,
// and the next call reads the line after it.
inline LineRead read_line(std::istream& in, std::string& line, std::size_t limit = kMessageLimit) {
    line.clear();
    char buf[8192];
    bool any = false;
    bool too_long = false;
    for (;;) {
        in.getline(buf, sizeof buf);
        const bool full = in.fail() && !in.eof();
        auto chars = static_cast<std::size_t>(in.gcount());
        any = any || chars > 0;
        if (!full && !in.eof() && chars > 0) --chars;  // the LF was counted
        if (!too_long) {
            if (chars > limit + 1 - line.size()) {
                too_long = true;
                std::string().swap(line);
            } else {
                line.append(buf, chars);
            }
        }
        if (!full) break;
        in.clear(in.rdstate() & ~std::ios::failbit);
    }
    if (!any) return LineRead::End;
    if (too_long) return LineRead::TooLong;
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > limit) {
        std::string().swap(line);
        return LineRead::TooLong;
    }
    return LineRead::Line;
}

}  // namespace quorvy::common
