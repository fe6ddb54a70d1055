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

void read_event(std::string_view event, std::vector<Json>& out, const common::JsonBudget& budget,
                std::optional<std::string>* refused) {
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
            read_event(rest, out, budget, refused);
            break;
        }
        read_event(rest.substr(0, cut), out, budget, refused);
        rest.remove_prefix(cut + 2);
    }
    return out;
}

std::string take_utf8(std::string& carry) {
    std::size_t complete = carry.size();
    for (std::size_t back = 1; back <= 3 && back <= carry.size(); ++back) {
        const auto step = common::utf8_step(carry, carry.size() - back);
        if (step.kind == common::Utf8Step::Kind::Incomplete) {
            complete = carry.size() - back;
            break;
        }
        if ((static_cast<unsigned char>(carry[carry.size() - back]) & 0xC0) != 0x80) break;
    }
    std::string text = common::utf8_lossy(std::string_view(carry).substr(0, complete));
    carry.erase(0, complete);
    return text;
}

std::vector<Json> SseReader::feed(std::string_view bytes) {
    std::vector<Json> out;
    std::size_t scan = buffer_.size();
    carry_.append(bytes);
    buffer_.append(take_utf8(carry_));
    std::size_t event_start = 0;
    for (std::size_t end; (end = buffer_.find('\n', scan)) != std::string::npos; scan = end + 1) {
        std::string_view line(buffer_.data() + line_start_, end - line_start_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            for (auto& m : sse_messages(std::string_view(buffer_).substr(event_start, line_start_ - event_start),
                                        budget_, &refused_))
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
    auto out = sse_messages(buffer_, budget_, &refused_);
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
