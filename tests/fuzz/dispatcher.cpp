// The dispatcher's argument reading: a call's JSON body, as the command
// channel parses it, through the command table's typed bindings and the
// record readers of the request, proxy, TLS and WebSocket arguments.
// Input: a byte choosing the command and the body's type, then the body.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel_call.hpp"
#include "framework/headless/headless_backend.hpp"
#include "http_client/request_record.hpp"
#include "lib/dispatcher.hpp"
#include "ws_client/ws_client.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
namespace command = quorvy::command;
using Json = quorvy::common::json::Json;

namespace {

// Each argument has its own width and sign, and all are echoed back, so one call takes every
// scalar type through both the argument reading and the JSON answer.
Json scalars(std::string id, std::uint16_t port, std::uint32_t count, std::uint64_t size, std::int64_t offset,
             std::int32_t delta, double ratio, bool flag) {
    return {{"id", id}, {"port", port}, {"count", count}, {"size", size}, {"offset", offset},
            {"delta", delta}, {"ratio", ratio}, {"flag", flag}};
}

// An absent name or limit comes back as null, while "on" reports only presence: a sent false still
// answers true. Absent and empty bytes both count as 0.
Json optionals(std::optional<std::string> name, std::optional<std::uint64_t> limit, std::optional<bool> on,
               std::vector<std::string> tags, std::optional<std::vector<std::uint8_t>> bytes,
               std::map<std::string, std::string> headers, Json any) {
    return {{"name", name ? Json(*name) : Json()}, {"limit", limit ? Json(*limit) : Json()}, {"on", on.has_value()},
            {"tags", tags.size()}, {"bytes", bytes ? bytes->size() : 0}, {"headers", headers.size()}, {"any", any}};
}

Json request(quorvy::http_request::HttpRequest r) { return {{"url", r.url}, {"method", r.method}}; }

// Only the url is echoed. The rest is reduced to counts and a flag, so an absent protocol list and
// an empty one both answer 0.
Json websocket(std::string url, std::optional<std::vector<std::string>> protocols,
               std::optional<std::map<std::string, std::string>> headers,
               std::optional<quorvy::ws_client::WsOptions> options) {
    return {{"url", url}, {"protocols", protocols ? protocols->size() : 0}, {"headers", headers ? headers->size() : 0},
            {"options", options.has_value()}};
}

// Fails on every call with the caller's own text, which may be empty.
std::expected<void, std::string> refuse(std::string why) { return std::unexpected(why); }

struct Shell {
    std::unique_ptr<fw::App> app;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    std::vector<std::string> names;
};

// Built on the first input and kept for the whole run, so later inputs share one app and one
// dispatcher.
Shell& shell() {
    static Shell s = [] {
        Shell s;
        fw::Builder builder;
        auto built = builder.build(fw::Context{}, std::make_unique<fw::headless::HeadlessBackend>());
        if (!built) std::abort();
        s.app = std::move(*built);
        auto table = std::make_shared<command::CommandTable>();
        // The bindings borrow names of the real table.
        const auto& entries = command::command_entries();
        // Each call also appends to s.names, so the bindings must be made in the order 0 to 4 for
        // s.names[i] to name binding i. It returns the table's name rather than the new copy,
        // because the vector moves its strings as it grows.
        auto name = [&](std::size_t i) {
            s.names.emplace_back(entries[i].name);
            return entries[i].name;
        };
        table->bind_fn(name(0), &scalars, {"id", "port", "count", "size", "offset", "delta", "ratio", "flag"});
        table->bind_fn(name(1), &optionals, {"name", "limit", "on", "tags", "bytes", "headers", "any"});
        table->bind_fn(name(2), &request, {"request"});
        table->bind_fn(name(3), &websocket, {"url", "protocols", "headers", "options"});
        table->bind_fn(name(4), &refuse, {"why"});
        s.dispatcher = std::make_unique<lib::Dispatcher>(table);
        return s;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Shell& s = shell();
    // One choice in eight names a command outside the bindings (the rest as the path).
    const std::size_t pick = data[0] % 8;
    // The first byte is spent on choices: 0x83 gives pick 3, the websocket binding, and its top
    // bit selects the octet-stream type. Picks 5 to 7 have no binding, so the same bytes serve as
    // path and body. A one-byte input leaves an empty body.
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path = pick < s.names.size() ? s.names[pick] : rest;
    auto call = fw::channel_call(path, data[0] & 0x80 ? "application/octet-stream" : "application/json", rest);
    if (!call) {
        // Bad JSON is the one refusal accepted here; any other error text aborts.
        if (!call.error().starts_with("the command's arguments are not valid JSON: ")) std::abort();
        return 0;
    }
    auto answer = s.dispatcher->execute(*s.app, *call);
    // A failure must say why, except for pick 4, where refuse hands back the input's own, possibly
    // empty, text.
    if (!answer && answer.error().empty() && pick != 4) std::abort();
    return 0;
}
