// The chat input's lines: what is written to the agent, and the reading of
// the agent's output that decides when its input closes.
#include "agent_code/processes/cli_input.hpp"
#include "common/json_budget.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::cli_input {

namespace {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The text an echoed user message carries: a string content, or the text
// parts of an array content joined.
std::string echoed_text(const Json& line) {
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return {};
    auto content = message->find("content");
    if (content == message->end()) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string out;
    if (!content->is_array()) return out;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        auto text = part.find("text");
        if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) continue;
        out += text->get_ref<const std::string&>();
    }
    return out;
}

}  // namespace

void Track::line(std::string_view text) {
    text = common::trim_unicode_space(text);
    if (!text.starts_with('{')) return;
    const Json value = common::parse_json(text).value_or(Json(Json::value_t::discarded));
    if (value.is_discarded() || !value.is_object()) return;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return;
    if (*type == "result") {
        if (pending.empty()) closing = true;
    } else if (*type == "user") {
        const std::string echoed = echoed_text(value);
        const std::string_view trimmed = common::trim_unicode_space(echoed);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (*it == trimmed) {
                pending.erase(it);
                break;
            }
        }
    }
}

void Track::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const auto newline = chunk.find('\n');
        if (dropping) {
            if (newline == std::string_view::npos) return;
            dropping = false;
            chunk.remove_prefix(newline + 1);
            continue;
        }
        if (newline == std::string_view::npos) {
            partial_line.append(chunk);
            if (partial_line.size() > kMaxPartialLine) {
                std::string().swap(partial_line);
                dropping = true;
            }
            return;
        }
        partial_line.append(chunk.substr(0, newline + 1));
        chunk.remove_prefix(newline + 1);
        std::string whole;
        whole.swap(partial_line);
        line(whole);
    }
}

std::string user_line(std::string_view text) {
    Json line = Json::object();
    line["type"] = "user";
    line["message"] = Json::object();
    line["message"]["role"] = "user";
    line["message"]["content"] = std::string(text);
    return compact(line) + "\n";
}

Result<std::string> control_response_line(std::string_view request_id, const Json& response) {
    if (request_id.empty() || request_id.size() > kMaxRequestIdBytes || !response.is_object())
        return std::unexpected(std::string(kBadAnswer));
    Json inner = Json::object();
    inner["subtype"] = "success";
    inner["request_id"] = std::string(request_id);
    inner["response"] = response;
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = std::move(inner);
    std::string text = compact(line) + "\n";
    if (text.size() > kMaxResponseLineBytes) return std::unexpected(std::string(kResponseTooLarge));
    return text;
}

}  // namespace quorvy::agent_code::cli_input
