// Bytes on the output and error pipes of an outside MCP server program, cut
// into pieces at the input's own choice: lines are split, read and sorted the
// same way however the bytes arrive, and the error window keeps its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "mcp_client/stdio/stdio.hpp"

namespace stdio = quorvy::mcp_client::stdio;

namespace {

std::vector<std::string> lines_of(std::string_view bytes, std::size_t piece, bool& bad) {
    stdio::LineBuffer buffer;
    std::vector<std::string> out;
    auto keep = [&](std::string_view line) {
        out.emplace_back(line);
        // An object that is not JSON is refused with its reason, whatever the budget.
        auto whole = stdio::read_line(line);
        const bool malformed = !whole && whole.error().starts_with(stdio::kMalformedLine);
        if (!whole && !malformed && !quorvy::mcp_client::rpc::over_budget(whole.error())) std::abort();
        // A line past a small budget is refused, never taken as a message.
        auto small = stdio::read_line(line, {.values = line.size() % 8});
        if (!small && !quorvy::mcp_client::rpc::over_budget(small.error()) &&
            !small.error().starts_with(stdio::kMalformedLine))
            std::abort();
    };
    // A line over the limit is passed over: kept as its head and tail, which
    // are the same however the bytes came.
    auto long_line = [&](const stdio::LineBuffer::LongLine& line) {
        if (!line.ended) return;
        out.push_back("long:" + std::string(line.head) + "|" + std::string(line.tail));
        (void)stdio::long_answer_id(line);
    };
    bad = false;
    for (std::size_t at = 0; at < bytes.size() && !bad; at += piece)
        bad = buffer.feed(bytes.substr(at, piece), keep, long_line) != stdio::LineBuffer::Status::Ok;
    if (!bad) bad = buffer.finish(keep, long_line) != stdio::LineBuffer::Status::Ok;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool bad_whole = false, bad_cut = false;
    const auto whole = lines_of(bytes, bytes.size() + 1, bad_whole);
    const auto cut = lines_of(bytes, piece, bad_cut);
    if (bad_whole != bad_cut) std::abort();
    if (!bad_whole && whole != cut) std::abort();

    // The error pipe as its reader takes it; the window holds whole characters only.
    std::string errors, carry;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        stdio::append_error_bytes(errors, carry, bytes.substr(at, piece));
        if (errors.size() > stdio::kErrorTextLimit || carry.size() > 3) std::abort();
    }
    if (!quorvy::common::is_valid_utf8(errors)) std::abort();
    (void)stdio::hint_of(errors);
    return 0;
}
