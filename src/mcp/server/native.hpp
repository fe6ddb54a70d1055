#pragma once
// The two ways a tool call leaves the pipeline: the web front end (ToolBus)
// and the back-end tool hosts (NativeHost), with the router over the hosts.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::mcp {

using Json = common::json::Json;

namespace native {

// Not ready (no code), or failed with a snake_case code and a sentence for the agent.
struct NativeError {
    std::optional<std::string> code;
    std::string message;

    static NativeError not_ready() { return {}; }
    static NativeError failed(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
    bool is_not_ready() const { return !code.has_value(); }
};

}  // namespace native

// The caller as a back-end host sees it.
struct ToolCaller {
    std::optional<std::string> session;
    std::optional<std::string> agent;
};

// A failure of the front end: no error object means it was not ready.
struct BusFailure {
    std::optional<Json> error;  // {"error": code, "message": sentence}
};

// The web front end as a tool executor.
class ToolBus {
public:
    virtual ~ToolBus() = default;
    virtual std::expected<Json, BusFailure> call(std::string_view tool, Json args, std::optional<std::string> agent) {
        return call_in(tool, std::move(args), std::move(agent), std::nullopt);
    }
    virtual std::expected<Json, BusFailure> call_in(std::string_view tool, Json args, std::optional<std::string> agent,
                                                    std::optional<std::string> session) = 0;
};

// A tool executor inside the back end.
class NativeHost {
public:
    virtual ~NativeHost() = default;
    virtual std::expected<Json, native::NativeError> call(std::string_view tool, Json args) = 0;
    virtual std::expected<Json, native::NativeError> call_from(std::string_view tool, Json args, const ToolCaller&) {
        return call(tool, std::move(args));
    }
};

namespace native {

// Routes a tool to its host by name; a host not built into this program
// answers not ready.
class NativeHosts final : public NativeHost {
public:
    NativeHosts() = default;
    NativeHosts(std::shared_ptr<NativeHost> terminal, std::shared_ptr<NativeHost> media,
                std::shared_ptr<NativeHost> browser, std::shared_ptr<NativeHost> agents)
        : terminal_(std::move(terminal)), media_(std::move(media)), browser_(std::move(browser)),
          agents_(std::move(agents)) {}

    std::expected<Json, NativeError> call(std::string_view tool, Json args) override {
        return call_from(tool, std::move(args), ToolCaller{});
    }
    std::expected<Json, NativeError> call_from(std::string_view tool, Json args, const ToolCaller& caller) override;

private:
    std::shared_ptr<NativeHost> terminal_, media_, browser_, agents_;
};

}  // namespace native

using native::NativeHosts;

}  // namespace quorvy::mcp
