/*
 * Sends a provider request and hands its answer to the event stream. ai_stream_start checks and
 * claims the stream id, then send resolves key placeholders, builds the client and posts the JSON
 * body. A 2xx answer returns null once streaming, and its content arrives as events; any other
 * answer is collected up to a limit and returned as an error. The claim passes to the stream only
 * on success.
 */
#include <algorithm>

#include "common/text.hpp"
#include "common/json_budget.hpp"
#include "http_stream/http_stream.hpp"
#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {
namespace {

using common::json::Json;

// The front end's error text of a refused answer, read from at most this much.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

class ErrorBody final : public http_request::ResponseSink {
public:
    std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
    std::expected<void, std::string> on_data(std::string_view chunk) override {
        // Bytes past the limit are dropped without failing the transfer: with 65000 bytes held,
        // 536 more fit. The inner min keeps the subtraction from wrapping.
        const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, text.size());
        text.append(chunk.substr(0, room));
        return {};
    }
    std::string text;
};

// Event names take letters, digits and - / : _ only; other ids would start a
// stream whose events never arrive.
bool event_name_safe(std::string_view id) {
    // An empty id passes this test, so the caller checks for that separately.
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        // Setting bit 0x20 folds upper case onto lower case; bytes from 0x80 up stay above 'z' and
        // fail.
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// Prefers the string at error.message. Text that is not JSON, was cut at the limit or has another
// shape is returned as it came.
std::string refusal_message(const std::string& text) {
    Json parsed = common::parse_json(text).value_or(Json(Json::value_t::discarded));
    if (parsed.is_object()) {
        auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
    }
    return text;
}

std::expected<Json, std::string> send(framework::AppHandle* app, const std::string& stream_id, std::string url,
                                      std::map<std::string, std::string> headers, Json body,
                                      const std::shared_ptr<http_stream::StreamHandle>& claimed) {
    // Taken before resolve is given the headers, so it describes them as the caller sent them.
    const bool credential = ai_key_ref::carries_credential(headers);
    KeyTargets targets;
    if (ai_key_ref::has_placeholder(headers)) {
        auto resolved = ai_key_ref::resolve(*app, url, headers);
        if (!resolved) return std::unexpected(resolved.error());
        targets = std::move(*resolved);
        // Follows resolve, which is given the URL in its original form.
        url = ai_key_ref::without_credentials(url);
        // The caller's own Host header is dropped when a stored key is used.
        std::erase_if(headers, [](const auto& h) { return common::ascii_iequals(h.first, "host"); });
    }

    auto client = http_request::Client::build(key_stream_client(targets, url, credential));
    if (!client) return std::unexpected("Could not build HTTP client: " + client.error());

    http_request::OutgoingRequest out;
    out.method = "POST";
    out.url = url;
    for (auto& [name, value] : headers)
        if (!common::ascii_iequals(name, "content-type")) out.headers.emplace_back(name, std::move(value));
    out.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in the body becomes U+FFFD; the default handler would throw.
    out.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

    ErrorBody refused;
    // No time limit once streaming, but a cancel stops it at every stage.
    auto sent = http_stream::send_streamed(*app, std::move(*client), std::move(out), refused, std::nullopt, {},
                                           ai_stream_starter(*app, stream_id, claimed), claimed);
    if (!sent) return std::unexpected("Network error: " + sent.error().error.message);
    if (sent->streaming) return Json(nullptr);
    // A 401 whose body is {"error":{"message":"bad key"}} gives "401 – bad key".
    return std::unexpected(std::to_string(sent->head.status) + " \u2013 " + refusal_message(refused.text));
}

}  // namespace

std::expected<Json, std::string> ai_stream_start(framework::AppHandle* app, std::string stream_id, std::string url,
                                                 std::map<std::string, std::string> headers, Json body) {
    if (stream_id.empty()) return std::unexpected(std::string("stream_id is required"));
    if (!event_name_safe(stream_id))
        return std::unexpected(std::string("stream_id may only hold letters, digits, '-', '/', ':' and '_'"));
    // Claimed before the request goes out, so a second start with the same id fails and a cancel
    // can already reach this one.
    auto claimed = ai_stream_claim(stream_id);
    if (!claimed) return std::unexpected("stream_id " + stream_id + " is already streaming");
    // The claim is given back unless the answer streams.
    struct Unclaim {
        const std::string& id;
        // A plain pointer is enough: claimed is declared earlier and therefore outlives this
        // guard.
        const http_stream::StreamHandle* handle;
        bool keep = false;
        ~Unclaim() {
            if (!keep) ai_stream_release(id, handle);
        }
    } unclaim{stream_id, claimed.get()};
    auto answer = send(app, stream_id, std::move(url), std::move(headers), std::move(body), claimed);
    // send returns a value only when the answer streams; from then on the stream gives up the
    // claim when it finishes or fails.
    unclaim.keep = answer.has_value();
    return answer;
}

}  // namespace quorvy::sse_stream
