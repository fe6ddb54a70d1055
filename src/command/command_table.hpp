#pragma once
// The command table: every name the front end may call, with its owning
// subsystem and its mode, and the handlers that modules bind to those names.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json_read.hpp"
#include "common/local_path.hpp"
#include "framework/requests.hpp"
#include "framework/window.hpp"

namespace quorvy::command {

using json = common::json::Json;
using Answer = std::expected<json, std::string>;

enum class Mode { Sync, Async };

struct CommandEntry {
    std::string_view name;
    int owner;  // subsystem number
    Mode mode;
};

inline constexpr std::size_t kCommandCount = 464;
const std::array<CommandEntry, kCommandCount>& command_entries();
// Exact, case-sensitive match; null for a name outside the table.
const CommandEntry* find_command(std::string_view name);
std::string_view subsystem_name(int owner);

// One call as a command's binding sees it: typed arguments, managed state,
// the calling window.
class Call {
public:
    Call(framework::AppHandle& app, framework::InvokeRequest& request) : app_(app), request_(request) {}

    framework::AppHandle& app() { return app_; }
    const std::string& command() const { return request_.cmd; }
    const framework::InvokeRequest& request() const { return request_; }

    template <class T>
    common::Result<T> arg(std::string_view key) const {
        if (request_.bytes_payload)
            return std::unexpected(arg_error(key, "command " + request_.cmd + " expected a value for key " +
                                                      std::string(key) + " but the IPC call used a bytes payload"));
        const json* value = find(key);
        if constexpr (common::is_optional<T>::value) {
            if (!value || value->is_null()) return T{};
        } else {
            if (!value)
                return std::unexpected(
                    arg_error(key, "command " + request_.cmd + " missing required key " + std::string(key)));
        }
        auto r = common::FromJson<T>::read(*value);
        if (!r) return std::unexpected(arg_error(key, r.error()));
        return r;
    }

    template <class T>
    common::Result<T*> state(std::string_view param) const {
        if (T* s = app_.try_state<T>()) return s;
        return std::unexpected(missing_state(param));
    }

    common::Result<std::shared_ptr<framework::Window>> window() const;

    std::string arg_error(std::string_view key, const std::string& reason) const;
    std::string missing_state(std::string_view param) const;

private:
    const json* find(std::string_view key) const {
        if (!request_.args.is_object()) return nullptr;
        auto it = request_.args.find(key);
        return it == request_.args.end() ? nullptr : &*it;
    }

    framework::AppHandle& app_;
    framework::InvokeRequest& request_;
};

using Handler = std::function<Answer(Call&)>;

// Parameter kinds a typed binding can take besides JSON arguments.
template <class T>
struct State {
    T& value;
};
struct CallingWindow {
    std::shared_ptr<framework::Window> window;
};

// One JSON argument of a typed binding: its key, what its reader expects
// ("a string", "u32", "struct HttpRequest", ...) and whether it must be given.
struct ArgInfo {
    std::string_view key;
    std::string_view type;
    bool required = true;
    // Runs the argument's reader on a value: its error text, empty when it reads.
    std::string (*probe)(const json&) = nullptr;
    // What the reader reads, down through its records: the value itself (key
    // "") and every field by its dotted key, each with what it expects. A
    // common::LocalPath anywhere shows as "a local path".
    std::vector<common::TracedField> (*fields)() = nullptr;
};

class CommandTable {
public:
    // Binds a handler to a name of the table; false for a name outside it.
    bool bind(std::string_view name, Handler handler);
    const Handler* handler(std::string_view name) const;
    std::size_t bound_count() const { return handlers_.size(); }
    // The JSON arguments of a typed binding in parameter order; null for a
    // name that is unbound or bound to a plain handler.
    const std::vector<ArgInfo>* arguments(std::string_view name) const;

    // Binds a plain function. keys name its parameters in order: the camelCase
    // JSON key for an argument, the parameter's name ("state", "app", "window")
    // for the others.
    template <class R, class... P>
    bool bind_fn(std::string_view name, R (*fn)(P...), std::array<std::string_view, sizeof...(P)> keys) {
        if (!bind(name, [fn, keys](Call& call) -> Answer { return invoke_typed(call, fn, keys); })) return false;
        std::vector<ArgInfo> args;
        std::size_t i = 0;
        (describe<P>(keys[i++], args), ...);
        arguments_.insert_or_assign(handlers_.find(name)->first, std::move(args));
        return true;
    }

private:
    template <class P>
    static void describe(std::string_view key, std::vector<ArgInfo>& out) {
        using D = std::decay_t<P>;
        if constexpr (std::is_same_v<D, framework::AppHandle*> || std::is_same_v<D, CallingWindow> ||
                      is_state<D>::value) {
            return;
        } else {
            std::string_view type;
            if constexpr (common::has_expecting<D>::value) type = common::FromJson<D>::expecting;
            out.push_back({key, type, !common::is_optional<D>::value, &probe_reader<D>, &common::trace_fields<D>});
        }
    }

    template <class D>
    static std::string probe_reader(const json& value) {
        auto r = common::FromJson<D>::read(value);
        return r ? std::string() : r.error();
    }

    template <class R, class... P, std::size_t... I>
    static Answer invoke_indexed(Call& call, R (*fn)(P...), const std::array<std::string_view, sizeof...(P)>& keys,
                                 std::index_sequence<I...>) {
        std::string error;
        std::tuple<std::optional<Param<P>>...> values;
        bool ok = (take_into<P>(call, keys[I], std::get<I>(values), error) && ...);
        if (!ok) return std::unexpected(error);
        return to_answer(fn, std::move(*std::get<I>(values))...);
    }

    template <class P>
    struct ParamOf {
        using type = std::decay_t<P>;
    };
    template <class T>
    struct ParamOf<State<T>> {
        using type = State<T>;
    };
    template <class P>
    using Param = typename ParamOf<P>::type;

    template <class P>
    static bool take_into(Call& call, std::string_view key, std::optional<Param<P>>& out, std::string& error) {
        using D = std::decay_t<P>;
        if constexpr (std::is_same_v<D, framework::AppHandle*>) {
            out.emplace(&call.app());
        } else if constexpr (std::is_same_v<D, CallingWindow>) {
            auto w = call.window();
            if (!w) { error = w.error(); return false; }
            out.emplace(CallingWindow{*w});
        } else if constexpr (is_state<D>::value) {
            auto s = call.state<typename is_state<D>::type>(key);
            if (!s) { error = s.error(); return false; }
            out.emplace(D{**s});
        } else {
            auto v = call.arg<D>(key);
            if (!v) { error = v.error(); return false; }
            out.emplace(std::move(*v));
        }
        return true;
    }

    template <class T>
    struct is_state : std::false_type {};
    template <class T>
    struct is_state<State<T>> : std::true_type {
        using type = T;
    };

    template <class T>
    struct is_expected : std::false_type {};
    template <class T>
    struct is_expected<std::expected<T, std::string>> : std::true_type {
        using inner = T;
    };

    template <class R, class... P, class... A>
    static Answer to_answer(R (*fn)(P...), A&&... args) {
        if constexpr (std::is_void_v<R>) {
            fn(std::forward<A>(args)...);
            return json(nullptr);
        } else if constexpr (is_expected<R>::value) {
            auto r = fn(std::forward<A>(args)...);
            if (!r) return std::unexpected(r.error());
            if constexpr (std::is_void_v<typename is_expected<R>::inner>)
                return json(nullptr);
            else
                return json(std::move(*r));
        } else {
            return json(fn(std::forward<A>(args)...));
        }
    }

    template <class R, class... P>
    static Answer invoke_typed(Call& call, R (*fn)(P...), const std::array<std::string_view, sizeof...(P)>& keys) {
        return invoke_indexed(call, fn, keys, std::index_sequence_for<P...>{});
    }

    std::unordered_map<std::string_view, Handler> handlers_;
    std::unordered_map<std::string_view, std::vector<ArgInfo>> arguments_;
};

// Binds the commands of the areas this system does not provide (passkeys,
// run configurations, previews and tunnels, the run doctor) to their
// refusal. Bound before the modules, so a module's own binding replaces it.
void bind_unprovided(CommandTable& table);

}  // namespace quorvy::command
