// Bytes from a peer through the bounded reader, cut into pieces at the input's
// own choice: lines and events come out the same however the bytes are cut,
// nothing held ever passes the bound, and a line over it fails the same way
// whether it comes from a stream or from pieces, or is passed over the same
// way by the skipping feed.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_read.hpp"

namespace c = quorvy::common;

namespace {

struct Lines {
    std::vector<std::string> lines;
    bool failed = false;
};

Lines split_lines(std::string_view bytes, std::size_t piece, std::size_t limit) {
    c::LineSplitter s(limit);
    Lines out;
    const auto take = [&](std::string_view line) {
        if (line.size() > limit) std::abort();
        out.lines.emplace_back(line);
    };
    for (std::size_t at = 0; at < bytes.size() && !out.failed; at += piece) {
        out.failed = !s.feed(bytes.substr(at, piece), take);
        if (s.pending() > limit + 1) std::abort();
    }
    if (!out.failed) out.failed = !s.finish(take);
    return out;
}

// The skipping feed: kept lines, and each long line as its head and tail.
std::vector<std::string> skip_lines(std::string_view bytes, std::size_t piece, std::size_t limit) {
    c::LineSplitter s(limit);
    std::vector<std::string> out;
    const auto take = [&](std::string_view line) {
        if (line.size() > limit) std::abort();
        out.emplace_back(line);
    };
    const auto long_line = [&](const c::LineSplitter::LongLine& l) {
        if (l.head.size() > limit + 1 || l.tail.size() > c::LineSplitter::kLongTail) std::abort();
        out.push_back(std::string(l.ended ? "\x01" : "\x02") + std::string(l.head) + "\x03" + std::string(l.tail));
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!s.feed(bytes.substr(at, piece), take, long_line)) std::abort();
        if (s.pending() > limit + 1) std::abort();
    }
    if (!s.finish(take, long_line)) std::abort();
    return out;
}

std::vector<c::StreamEvent> split_events(std::string_view bytes, std::size_t piece, std::size_t limit, bool& failed) {
    c::EventStreamSplitter s(limit);
    std::vector<c::StreamEvent> out;
    const auto take = [&](c::StreamEvent&& e) {
        if (e.data.size() + e.type.size() > limit) std::abort();
        out.push_back(std::move(e));
    };
    failed = false;
    for (std::size_t at = 0; at < bytes.size() && !failed; at += piece) {
        failed = !s.feed(bytes.substr(at, piece), take);
        if (s.pending() > limit) std::abort();
    }
    if (!failed) failed = !s.finish(take);
    return out;
}

bool same(const std::vector<c::StreamEvent>& a, const std::vector<c::StreamEvent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].data != b[i].data || a[i].id != b[i].id || a[i].retry != b[i].retry)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    const std::size_t limit = 1 + data[1] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Lines whole = split_lines(bytes, bytes.size() + 1, limit);
    const Lines cut = split_lines(bytes, piece, limit);
    if (whole.failed != cut.failed) std::abort();
    if (!whole.failed && whole.lines != cut.lines) std::abort();

    // A stream gives the same lines, and TooLong exactly where the splitter fails.
    std::istringstream in{std::string(bytes)};
    std::string line;
    std::vector<std::string> read;
    bool too_long = false;
    for (c::LineRead r; (r = c::read_line(in, line, limit)) != c::LineRead::End;) {
        if (r == c::LineRead::TooLong) {
            too_long = true;
            break;
        }
        if (line.size() > limit) std::abort();
        read.push_back(line);
    }
    if (too_long != whole.failed) std::abort();
    if (!too_long && read != whole.lines) std::abort();

    // Skipping long lines, the lines come out the same however the bytes are
    // cut, and up to the first long one they are the failing splitter's.
    const auto skipped = skip_lines(bytes, bytes.size() + 1, limit);
    if (skipped != skip_lines(bytes, piece, limit)) std::abort();
    for (std::size_t i = 0; i < whole.lines.size(); ++i)
        if (i >= skipped.size() || skipped[i] != whole.lines[i]) std::abort();

    bool whole_failed = false, cut_failed = false;
    const auto a = split_events(bytes, bytes.size() + 1, limit, whole_failed);
    const auto b = split_events(bytes, piece, limit, cut_failed);
    if (whole_failed != cut_failed) std::abort();
    if (!whole_failed && !same(a, b)) std::abort();
    return 0;
}
