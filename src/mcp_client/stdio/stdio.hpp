#pragma once
// The standard-input/output transport: a started program spoken to one JSON
// line at a time. A reader thread routes answers by id to the callers that
// wait for them and queues replies to the program's own requests for a
// writer thread of their own; every write has a deadline. A caller waiting for
// its answer takes over that reading meanwhile, so the answer wakes it
// directly instead of through the thread. An error thread keeps
// the last 4000 bytes of its error output for the hint shown with failures.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_read.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "mcp_client/rpc/rpc.hpp"

namespace quorvy::mcp_client::stdio {

using Json = common::json::Json;
// Name and value pairs whose values may come from the vault.
using EnvPairs = std::vector<std::pair<std::string, common::SecretBytes>>;

inline constexpr std::size_t kErrorTextLimit = 4000;

// The longest line the program may send.
inline constexpr std::size_t kLineLimit = std::size_t{64} << 20;

// Replies to the program's requests waiting for their writer: beyond this
// many bytes a reply is dropped, and each gets this long to be written.
inline constexpr std::size_t kReplyQueueBytes = std::size_t{1} << 20;
inline constexpr auto kReplyWriteLimit = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// A line that could not be written: by its deadline (the program stopped
// reading), or for another reason; the text is "could not write to the server: ...".
struct WriteFailure {
    bool timed_out = false;
    std::string text;
};

// Splits a byte stream into lines at LF (a CR before it dropped), through the
// shared bounded reader. A line longer than kLineLimit is passed over up to
// its LF, on_long seeing its head and tail (common::LineSplitter::LongLine);
// a line that is not valid UTF-8 ends the stream as a failed read would.
class LineBuffer {
public:
    using LongLine = common::LineSplitter::LongLine;
    enum class Status { Ok, BadUtf8 };
    // Calls on_line for each complete line in the bytes added.
    template <class F, class G>
    Status feed(std::string_view bytes, F&& on_line, G&& on_long) {
        bool bad = false;
        (void)split_.feed(bytes, [&](std::string_view line) { pass(line, bad, on_line); }, on_long);
        return bad ? Status::BadUtf8 : Status::Ok;
    }
    // The unterminated rest at the end of the stream, as a last line.
    template <class F, class G>
    Status finish(F&& on_line, G&& on_long) {
        bool bad = false;
        (void)split_.finish([&](std::string_view line) { pass(line, bad, on_line); }, on_long);
        return bad ? Status::BadUtf8 : Status::Ok;
    }

private:
    template <class F>
    static void pass(std::string_view line, bool& bad, F& on_line) {
        if (bad || (bad = !valid(line))) return;
        on_line(line);
    }
    static bool valid(std::string_view line);
    common::LineSplitter split_{kLineLimit};
};

// The refusal of a line that opens an object and is not JSON (a bad escape, a
// number too long): the start of read_line's error for it.
inline constexpr std::string_view kMalformedLine = "the server sent a line that is not JSON: ";

// One line of the program's output read as a message: nothing for a line that
// is not JSON and opens no object (blank lines and log lines included); the
// parse's refusal for a line past the budget or its depth, or kMalformedLine
// and the parse's error for an object that is not JSON (a message the stream
// cannot go on without).
std::expected<std::optional<rpc::Incoming>, std::string> read_line(
    std::string_view line, const common::JsonBudget& budget = rpc::kMessageBudget);
// The top-level "id" of a line the budget refused, read without building
// anything: the answer whose caller learns of the refusal.
std::optional<std::uint64_t> refused_answer_id(std::string_view line);
// The id of a line over kLineLimit: the top-level "id" in its head, or the
// whole number that closes it as the last member ("id":N}).
std::optional<std::uint64_t> long_answer_id(const LineBuffer::LongLine& line);

// The last kErrorTextLimit bytes of error output, cut at a character boundary.
void append_error_text(std::string& text, std::string_view piece);
// A piece of error output as it arrives: its whole characters (bad bytes
// replaced) join the text; one cut off at the end waits in carry.
void append_error_bytes(std::string& text, std::string& carry, std::string_view bytes);
// " It said: " and the last four lines of the trimmed text, or nothing.
std::string hint_of(std::string_view error_text);

struct Shared;

class StdioConn {
public:
    // Starts the program (never through a shell) with the inherited
    // environment plus the pairs; fails with "could not start `cmd`: ...".
    static std::expected<std::shared_ptr<StdioConn>, std::string> start(const std::string& command,
                                                                        const std::vector<std::string>& args,
                                                                        const std::optional<std::string>& cwd,
                                                                        const EnvPairs& env);
    // Kills the program's process group, closes the pipes and joins the threads.
    ~StdioConn();
    StdioConn(const StdioConn&) = delete;
    StdioConn& operator=(const StdioConn&) = delete;

    // Kills the program's process group now; waiting callers then learn that
    // the server stopped. Release does the rest.
    void stop();

    // Registers a waiter for the answer with this id; the future gives the
    // answer, a text for an answer whose line was refused (why), or nothing
    // once the program's output has ended.
    std::future<std::optional<Json>> expect(std::uint64_t id);
    // Waits for an answer expected above, until the deadline, reading the
    // program's output on this thread meanwhile unless another caller does.
    std::future_status await(std::future<std::optional<Json>>& answer, Clock::time_point deadline);
    // Stops waiting for an id (after a time-out).
    void forget(std::uint64_t id);
    // One message as one line, written by the deadline. A line cut off by it
    // stops the program, whose input can no longer be read as lines.
    std::expected<void, WriteFailure> write_line(const Json& message, Clock::time_point deadline);
    std::string stderr_hint() const;
    // Why the program's output stopped being read, when it was refused.
    std::optional<std::string> output_error() const;
    // Waits until the error output has ended, at most the given time.
    void settle_errors(std::chrono::milliseconds at_most) const;
    int pid() const { return pid_; }

    struct Threads;

private:
    StdioConn() = default;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Threads> threads_;
    int pid_ = -1;
};

}  // namespace quorvy::mcp_client::stdio
