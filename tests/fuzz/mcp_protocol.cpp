// Random messages and headers through revision choice, validation and the
// method dispatch (a front end that answers at once with what it was sent),
// and random cursors, resource URIs and header values through their decoders.
// Input: one mode byte; for 'm' header lines, an empty line, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/server/client_agent.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/resources.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/usage_tally.hpp"

namespace mcp = quorvy::mcp;
namespace transport = mcp::transport;
using Json = quorvy::common::json::Json;

namespace {

// Answers like a page: the resources asked for by listing, otherwise the arguments.
struct EchoBus final : mcp::ToolBus {
    std::expected<Json, mcp::BusFailure> call_in(std::string_view tool, Json args, std::optional<std::string>,
                                                 std::optional<std::string>) override {
        // Three entries against the page size of 2 that mode 'c' sends, so a full listing does not
        // fit on one page. The entries are bare numbers, not objects.
        if (tool == "documents_tree" || tool == "boards_list")
            return Json{{"resources", Json::array({1, 2, 3})}, {"scopesConsulted", Json::array({"personal"})}};
        // Lets the input choose the failure path: arguments {"fail": 3} come back as a BusFailure
        // holding 3, while arguments without that member are echoed as a success.
        if (args.is_object() && args.contains("fail")) return std::unexpected(mcp::BusFailure{args["fail"]});
        return args;
    }
};

// The context holds plain pointers to these statics, so they must outlive each returned copy. They
// also persist from one input to the next; of them, just the limiter is reset here.
transport::ServerCtx context() {
    static mcp::ratelimit::SharedLimiter limiter;
    static mcp::activity::SharedActivity activity;
    static EchoBus bus;
    static mcp::NativeHosts native;
    static mcp::client_agent::ClientNames names;
    transport::ServerCtx ctx;
    ctx.version = "0.0.0";
    // Both flags on each surface, and the destructive grant, are switched on so that a missing
    // grant does not keep an input from the code behind it.
    for (auto& s : ctx.grants.surfaces) s = {true, true};
    ctx.grants.destructive = true;
    ctx.limiter = &limiter;
    ctx.activity = &activity;
    ctx.bus = &bus;
    ctx.native = &native;
    ctx.client_names = &names;
    // Rate windows would soon refuse every call and hide the shaping from the fuzzer.
    limiter.lock_ignoring_poison()->reset();
    return ctx;
}

void check(const transport::HttpResponse& r) {
    if (r.status < 200 || r.status > 599) std::abort();
    if (r.body) (void)transport::serialize_response(*r.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The empty case must be ruled out before data[0] is read. The 64 KiB cap counts the mode byte
    // too.
    if (size == 0 || size > 64 * 1024) return 0;
    const char mode = static_cast<char>(data[0]);
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const transport::ServerCtx ctx = context();

    if (mode == 'c') {
        check(transport::dispatch_method(ctx, 1, "resources/list", Json{{"cursor", std::string(input)}, {"pageSize", 2}},
                                         std::nullopt, std::nullopt));
        return 0;
    }
    if (mode == 'u') {
        const auto r = transport::resources_read(ctx, 1, Json{{"uri", std::string(input)}});
        check(r);
        if (r.status == 200 && !(*r.body)["result"]["contents"][0]["uri"].get<std::string>().starts_with("quorvy://"))
            std::abort();
        return 0;
    }
    if (mode == 'h') {
        (void)mcp::protocol::decode_header_value(input);
        // The decoded texts are compared, not the input, because spellings differ: %41 and A both
        // decode to A. Input that does not decode is skipped.
        if (auto decoded = mcp::resources::percent_decode(input))
            if (mcp::resources::percent_decode(mcp::resources::percent_encode(*decoded)) != decoded) std::abort();
        (void)mcp::resources::valid_scope(input);
        (void)mcp::client_agent::agent_of(input);
        return 0;
    }

    transport::HttpRequest request;
    std::string_view rest = input;
    // Each pass takes one line and moves rest past it, so when an empty line ends the loop, rest
    // is exactly the body. "a:1", an empty line and "{}" give header a with value 1 and body {}.
    // Without an empty line the body is empty. Spaces and carriage returns stay in the value.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) break;
        const auto colon = line.find(':');
        // Skipping is fine here because rest has already moved on, so the loop still ends.
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    auto message = transport::parse_body(rest);
    if (!message) return 0;
    const auto agent = mcp::client_agent::caller_agent(request, *message, ctx.client_names);
    mcp::usage_tally::note_request(request, *message, ctx.client_names);
    // Holds request by reference, so the lookup must not be used after request is gone.
    const mcp::protocol::HeaderLookup headers = [&request](std::string_view name) { return request.header(name); };
    // Tried first: a message with a legacy revision is answered by handle_legacy and never reaches
    // validate.
    if (auto revision = mcp::protocol::legacy_version(*message, headers)) {
        check(transport::handle_legacy(ctx, *message, *revision, agent, std::nullopt));
        return 0;
    }
    auto valid = mcp::protocol::validate(*message, headers);
    if (auto* refused = std::get_if<mcp::protocol::Rejection>(&valid)) {
        auto [status, body] = mcp::protocol::rejection_response(nullptr, *refused);
        if (status != 400) std::abort();
        return 0;
    }
    // A Rejection has returned by now, so this takes the accepted request. v refers into valid,
    // which must stay alive through the dispatch.
    const auto& v = std::get<mcp::protocol::ValidRequest>(valid);
    check(transport::dispatch_method(ctx, v.id, v.method, v.params, agent, std::nullopt));
    (void)mcp::usage_tally::drain();
    return 0;
}
