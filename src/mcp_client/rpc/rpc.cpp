#include "mcp_client/rpc/rpc.hpp"

#include <limits>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::mcp_client::rpc {

Json request(std::uint64_t id, std::string_view method, Json params) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["method"] = std::string(method);
    out["params"] = std::move(params);
    return out;
}

Json notification(std::string_view method) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = std::string(method);
    return out;
}

Json initialize_params() {
    Json info = Json::object();
    info["name"] = std::string(kClientName);
    info["version"] = std::string(kClientVersion);
    Json out = Json::object();
    out["protocolVersion"] = std::string(kProtocolVersion);
    out["capabilities"] = Json::object();
    out["clientInfo"] = std::move(info);
    return out;
}

namespace {

std::int64_t error_code(const Json& error) {
    if (!error.is_object()) return 0;
    auto it = error.find("code");
    if (it == error.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                         : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

std::expected<Json, std::string> result_of(const Json& answer) {
    if (answer.is_object()) {
        if (auto err = answer.find("error"); err != answer.end()) {
            std::string message = "error";
            if (err->is_object())
                if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
            return std::unexpected(message + " (" + std::to_string(error_code(*err)) + ")");
        }
        if (auto res = answer.find("result"); res != answer.end()) return *res;
    }
    return Json(nullptr);
}

Incoming classify(Json message) {
    if (!message.is_object()) return Other{};
    auto id = message.find("id");
    if (id == message.end()) return Other{};
    auto method = message.find("method");
    if (method != message.end() && method->is_string())
        return ServerRequest{method->get<std::string>(), std::move(*id)};
    if (id->is_number_unsigned()) return Answer{id->get<std::uint64_t>(), std::move(message)};
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
        return Answer{static_cast<std::uint64_t>(id->get<std::int64_t>()), std::move(message)};
    return Other{};
}

Json reply_to_server(Json id, std::string_view method) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    if (method == "ping") {
        out["result"] = Json::object();
    } else {
        Json error = Json::object();
        error["code"] = -32601;
        error["message"] = std::string(method) + " is not supported by Quorvy";
        out["error"] = std::move(error);
    }
    return out;
}

namespace {

// Whether a message's text may be an answer: false only for an object whose
// top-level members, read without parsing it, hold no "id", which classify()
// never calls an answer (a notification). What this cannot read so is parsed.
bool may_answer(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto space = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    // Past the string that starts at i; false when it does not end.
    auto past_string = [&](bool& escaped) {
        for (++i; i < n; ++i) {
            if (text[i] == '\\') {
                escaped = true;
                ++i;
            } else if (text[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    space();
    if (i >= n || text[i] != '{') return true;
    ++i;
    space();
    if (i < n && text[i] == '}') return false;
    for (;;) {
        space();
        if (i >= n || text[i] != '"') return true;
        const std::size_t key = i + 1;
        bool escaped = false;
        if (!past_string(escaped) || escaped || text.substr(key, i - 1 - key) == "id") return true;
        space();
        if (i >= n || text[i] != ':') return true;
        ++i;
        // The value, to the comma or brace that ends it.
        for (std::size_t depth = 0;;) {
            if (i >= n) return true;
            const char c = text[i];
            if (c == '"') {
                bool ignored = false;
                if (!past_string(ignored)) return true;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return c != '}';
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        ++i;
    }
}

void read_event(std::string_view event, std::vector<Json>& out, const common::JsonBudget& budget,
                std::optional<std::string>* refused, bool answers_only = false) {
    // One data line, the usual event, is parsed where it lies.
    std::string joined;
    std::string_view data;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start <= event.size()) {
        std::size_t end = event.find('\n', start);
        if (end == std::string_view::npos) end = event.size();
        std::string_view line = event.substr(start, end - start);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            if (lines == 1) joined = data;
            if (lines >= 1) {
                joined += '\n';
                joined.append(line);
            }
            data = line;
            ++lines;
        }
        start = end + 1;
    }
    if (lines == 0) return;
    if (lines > 1) data = joined;
    if (answers_only && !may_answer(data)) return;
    auto parsed = common::parse_json(data, budget);
    if (!parsed) {
        if (refused && !*refused && over_budget(parsed.error())) *refused = std::move(parsed.error());
        return;
    }
    if (parsed->is_array()) {
        for (auto& element : *parsed) out.push_back(std::move(element));
    } else {
        out.push_back(std::move(*parsed));
    }
}

}  // namespace

std::vector<Json> sse_messages(std::string_view body, const common::JsonBudget& budget,
                               std::optional<std::string>* refused) {
    return sse_messages_of(body, budget, refused, false);
}

std::vector<Json> sse_messages_of(std::string_view body, const common::JsonBudget& budget,
                                  std::optional<std::string>* refused, bool answers_only) {
    // A body without CR LF is read where it lies.
    std::string text;
    if (body.find('\r') != std::string_view::npos) {
        text.reserve(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
            text += body[i];
        }
        body = text;
    }
    std::vector<Json> out;
    std::string_view rest = body;
    while (!rest.empty()) {
        const std::size_t cut = rest.find("\n\n");
        if (cut == std::string_view::npos) {
            read_event(rest, out, budget, refused, answers_only);
            break;
        }
        read_event(rest.substr(0, cut), out, budget, refused, answers_only);
        rest.remove_prefix(cut + 2);
    }
    return out;
}

namespace {

// The bytes of text before a character its end cuts off.
std::size_t whole_characters(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto step = common::utf8_step(text, text.size() - back);
        if (step.kind == common::Utf8Step::Kind::Incomplete) return text.size() - back;
        if ((static_cast<unsigned char>(text[text.size() - back]) & 0xC0) != 0x80) break;
    }
    return text.size();
}

}  // namespace

std::string take_utf8(std::string& carry) {
    const std::size_t complete = whole_characters(carry);
    std::string text = common::utf8_lossy(std::string_view(carry).substr(0, complete));
    carry.erase(0, complete);
    return text;
}

std::vector<Json> SseReader::feed(std::string_view bytes) {
    std::vector<Json> out;
    std::size_t scan = buffer_.size();
    // Valid text goes into the buffer as it came, with no copy of its own
    // to make and free for every piece of a long stream.
    const std::size_t complete = whole_characters(bytes);
    if (carry_.empty() && common::is_valid_utf8(bytes.substr(0, complete))) {
        buffer_.append(bytes.substr(0, complete));
        carry_.assign(bytes.substr(complete));
    } else {
        carry_.append(bytes);
        buffer_.append(take_utf8(carry_));
    }
    std::size_t event_start = 0;
    for (std::size_t end; (end = buffer_.find('\n', scan)) != std::string::npos; scan = end + 1) {
        std::string_view line(buffer_.data() + line_start_, end - line_start_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            for (auto& m : sse_messages_of(std::string_view(buffer_).substr(event_start, line_start_ - event_start),
                                           budget_, &refused_, answers_only_))
                out.push_back(std::move(m));
            event_start = end + 1;
        }
        line_start_ = end + 1;
    }
    buffer_.erase(0, event_start);
    line_start_ -= event_start;
    return out;
}

std::vector<Json> SseReader::finish() {
    buffer_.append(common::utf8_lossy(carry_));
    carry_.clear();
    auto out = sse_messages_of(buffer_, budget_, &refused_, answers_only_);
    buffer_.clear();
    line_start_ = 0;
    return out;
}

namespace {

void sanitise_into(std::string_view text, std::string& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto step = common::utf8_step(text, at);
        const char c = text[at];
        const bool keep = step.kind == common::Utf8Step::Kind::Valid && step.length == 1 &&
                          ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        out += keep ? c : '_';
        at += step.length == 0 ? 1 : step.length;
    }
}

}  // namespace

std::string model_tool_name(std::string_view server_name, std::string_view tool_name) {
    std::string out = "mcp__";
    sanitise_into(server_name, out);
    out += "__";
    sanitise_into(tool_name, out);
    if (out.size() > 64) out.resize(64);
    return out;
}

}  // namespace quorvy::mcp_client::rpc
