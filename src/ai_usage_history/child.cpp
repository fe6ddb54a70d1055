// The usage a delegated run reported in its JSON lines, and the account's
// append-only log of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "ai_usage_history/ai_usage_history.hpp"
#include "common/json_budget.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::ai_usage_history::child {

namespace {

// Returns a view into s, so it lives no longer than the text behind it. For "  ab " the first kept
// index is 2 and the last is 3, which gives a length of 3 - 2 + 1 = 2.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A JSON integer of zero or more; anything else counts as 0.
std::uint64_t count(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Reached by signed values only, since unsigned ones returned above; a negative would turn
    // into a huge count if it were cast directly. A float such as 5.0 matches neither test and
    // gives 0.
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// The pointer refers into obj and is valid only while obj lives unchanged. Null covers both a
// missing key and a value that is not an object, so callers can chain lookups without testing the
// kind first.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool type_is(const Json& v, std::string_view type) {
    const Json* t = member(v, "type");
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Takes integers as well as floats, so a cost written as 1 is kept. An empty result means no cost
// was reported, which lines() treats differently from a cost of 0.
std::optional<double> number(const Json* v) {
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

// The reported input includes the cached part, so that part is taken out to avoid counting it
// twice: 1000 input with 800 cached gives input 200 and cache_read 800. If cached exceeds input
// the result is 0 rather than an unsigned wrap. Without a usage object the record is all zeros,
// and lines() drops it.
std::vector<ChildUse> from_turn_completed(const Json& event) {
    const Json* usage = member(event, "usage");
    const Json& u = usage ? *usage : Json::object();
    ChildUse r;
    r.cache_read = count(u, "cached_input_tokens");
    const std::uint64_t input = count(u, "input_tokens");
    r.input = input > r.cache_read ? input - r.cache_read : 0;
    r.output = count(u, "output_tokens");
    return {r};
}

std::vector<ChildUse> from_result(const Json& event) {
    std::vector<ChildUse> out;
    // The breakdown by model is preferred because it gives one record, with its own cost, for each
    // model name. An empty breakdown falls through to the totals below.
    if (const Json* models = member(event, "modelUsage"); models && models->is_object() && !models->empty()) {
        for (const auto& [name, m] : models->items()) {
            ChildUse r;
            r.model = name;
            r.input = count(m, "inputTokens");
            r.output = count(m, "outputTokens");
            r.cache_read = count(m, "cacheReadInputTokens");
            r.cache_write = count(m, "cacheCreationInputTokens");
            r.cost = number(member(m, "costUSD"));
            out.push_back(std::move(r));
        }
        return out;
    }
    const Json* u = member(event, "usage");
    if (!u || !u->is_object()) return out;
    ChildUse r;
    // Either spelling of a key may be present. A missing one counts as 0, so the larger value is
    // the one that was reported, and two equal spellings are not added together.
    r.input = std::max(count(*u, "input_tokens"), count(*u, "inputTokens"));
    r.output = std::max(count(*u, "output_tokens"), count(*u, "outputTokens"));
    r.cache_read = std::max(count(*u, "cache_read_input_tokens"), count(*u, "cacheReadTokens"));
    r.cache_write = std::max(count(*u, "cache_creation_input_tokens"), count(*u, "cacheWriteTokens"));
    r.cost = number(member(event, "total_cost_usd"));
    out.push_back(std::move(r));
    return out;
}

}  // namespace

// Collects the parsed lines front to back and then searches them from the end, so that the last
// matching event supplies the result and earlier ones are ignored. An agent name outside the two
// groups gives no records.
std::vector<ChildUse> child_usage(std::string_view agent, std::string_view output) {
    const bool codex = agent == "codex";
    const bool result_kind = agent == "claudecode" || agent == "cursor" || agent == "grokcli";
    if (!codex && !result_kind) return {};
    std::vector<Json> values;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // A last line without a newline is still read: substr with npos took the rest, and output
        // becomes empty to end the loop.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // A cheap text test that spares parsing most output. Both spellings are needed, as
        // "modelUsage" does not contain the lowercase word.
        if (line.find("usage") == std::string_view::npos && line.find("Usage") == std::string_view::npos) continue;
        // A line that fails to parse becomes a discarded value and is left out, so plain text
        // between the JSON lines does no harm.
        Json v = common::parse_json(trim(line)).value_or(Json(Json::value_t::discarded));
        if (!v.is_discarded()) values.push_back(std::move(v));
    }
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (codex && type_is(*it, "turn.completed")) return from_turn_completed(*it);
        if (result_kind && type_is(*it, "result")) return from_result(*it);
    }
    return {};
}

std::vector<Json> lines(const std::vector<ChildUse>& records, std::uint64_t ts, std::string_view agent,
                        std::string_view started_model, const std::optional<std::string>& parent_chat) {
    // Used for records that name no model. With a started model of "default" and the agent
    // "codex", the line says "codex".
    const std::string fallback(started_model.empty() || started_model == "default" ? agent : started_model);
    std::vector<Json> out;
    for (const auto& r : records) {
        const bool counted = r.input || r.output || r.cache_read || r.cache_write;
        // A record with a cost but no token counts is still worth a line. One with neither would
        // only add an empty row.
        if (!counted && !(r.cost && *r.cost > 0)) continue;
        Json line = Json::object();
        line["ts"] = ts;
        line["agent"] = std::string(agent);
        line["provider"] = std::string(agent);
        line["model"] = r.model ? *r.model : fallback;
        line["input"] = r.input;
        line["output"] = r.output;
        line["cacheRead"] = r.cache_read;
        line["cacheWrite"] = r.cache_write;
        if (r.cost) line["costUsd"] = *r.cost;
        if (parent_chat) line["chat"] = "agent_" + *parent_chat;
        out.push_back(std::move(line));
    }
    return out;
}

Result<void> append(const Path& account_dir, const std::vector<Json>& batch) {
    if (batch.empty()) return {};
    const Path folder = account_dir / kLogFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::string buffer;
    // Each record stays on one line because dump without indentation escapes newlines inside
    // strings. The replace handler swaps invalid UTF-8 for a substitute character where the
    // default handler would throw.
    for (const auto& line : batch) buffer += line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const Path file = folder / kLogFile;
    // One write on an append-mode descriptor keeps concurrent batches whole.
    auto opened = fs_guard::open_regular(AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (!opened) return std::unexpected(opened.error().text);
    const int fd = *opened;
    std::size_t done = 0;
    while (done < buffer.size()) {
        // A write may take only part of the buffer, so the loop goes on from done. An interrupted
        // call wrote nothing and is simply repeated.
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Read before close, which may overwrite errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            return std::unexpected(why);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace quorvy::ai_usage_history::child
