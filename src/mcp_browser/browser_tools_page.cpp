/*
 * Runs scripts in a page and turns their answers into JSON or a NativeError, and finds the tab a
 * call may use. For a script, call_text builds the call, bounded_script wraps it to limit what
 * comes back, eval_json waits for the callback, and read_answer unpacks the result; the limits in
 * the wrapper and the checks in read_answer must stay matched. tab_and_view_for is the check to
 * pass before a web view is used. The small argument readers treat a wrongly typed value as
 * absent, whereas tab_id_arg rejects it.
 */
#include "mcp_browser/browser_tools_page.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "browser/agent_gate.hpp"
#include "browser/agent_tabs.hpp"
#include "browser/owner.hpp"
#include "browser/tabs.hpp"
#include "framework/webview.hpp"

namespace quorvy::mcp::browser_tools {

namespace owner = browser::owner;

namespace {

// One answer, handed from the web view's callback to the waiting thread.
struct Channel {
    // Guards answer, which is written by the callback and read by the waiting thread.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<std::string, std::string>> answer;
};

// The length is checked first. With bounds 1 and 6, "000012" passes while "", "1234567", "-1" and
// "12a" do not.
bool ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string answer_too_large(std::size_t chars) {
    return "The page's answer is " + std::to_string(chars) + " characters long, more than the " +
           std::to_string(kMaxAnswerChars) + " a page may answer.";
}

std::string thrown_too_large(std::size_t chars) {
    return "The page's script failed with a message of " + std::to_string(chars) + " characters.";
}

// Trailing semicolons and blanks are removed because the script is placed inside parentheses,
// where "f();" would be a syntax error. The line break added after it keeps a closing line comment
// in the script from swallowing the parenthesis.
std::string bounded_script(std::string_view script) {
    while (!script.empty() && (script.back() == ';' || script.back() == ' ' || script.back() == '\n' ||
                               script.back() == '\t' || script.back() == '\r'))
        script.remove_suffix(1);
    // typeof, string concatenation and a primitive string's length are the
    // language's own: a page cannot redefine them as it can JSON.stringify,
    // String or a getter. An object made here by a literal has only its own key.
    const std::string answer_bound = std::to_string(kMaxAnswerChars);
    // Turning the thrown value into text can itself throw, so that has its own try and leaves an
    // empty message. read_answer reports an empty message, or a 0, as kScriptFailed.
    const std::string thrown_bound = std::to_string(kMaxThrownChars);
    return "(function () { var r; try { r = (\n" + std::string(script) +
           "\n); } catch (e) { var m = ''; try { m = '' + e; } catch (f) {} "
           "return {thrown: typeof m !== 'string' ? 0 : m.length > " + thrown_bound + " ? m.length : m}; } "
           "return typeof r !== 'string' ? null : r.length > " + answer_bound + " ? r.length : r; })()";
}

// Parses twice, since the web view encodes the script's own JSON text as a JSON string: the outer
// text "{\"a\":1}" in quotes yields a string, and that string yields the object. A bare number is
// the length of an answer that was too long, so 3000000 becomes the too-large error, while null or
// a number within the limit ends as kNoAnswer.
Result read_answer(std::string_view text) {
    // Text that fails to parse becomes a discarded value, which passes the number and object tests
    // by and is caught below.
    Json outer = common::parse_json(text, kPageBudget).value_or(Json(Json::value_t::discarded));
    if (outer.is_number_unsigned() && outer.get<std::uint64_t>() > kMaxAnswerChars)
        return std::unexpected(fail("page_unreadable", answer_too_large(outer.get<std::uint64_t>())));
    if (outer.is_object() && outer.size() == 1 && outer.contains("thrown")) {
        const Json& thrown = outer["thrown"];
        if (thrown.is_string() && !thrown.get_ref<const std::string&>().empty())
            return std::unexpected(fail("page_unreadable", thrown.get_ref<const std::string&>()));
        if (thrown.is_number_unsigned() && thrown.get<std::uint64_t>() > kMaxThrownChars)
            return std::unexpected(fail("page_unreadable", thrown_too_large(thrown.get<std::uint64_t>())));
        return std::unexpected(fail("page_unreadable", kScriptFailed));
    }
    if (outer.is_discarded() || !outer.is_string()) return std::unexpected(fail("page_unreadable", kNoAnswer));
    auto inner = common::parse_json(outer.get_ref<const std::string&>(), kPageBudget);
    if (!inner) return std::unexpected(fail("page_unreadable", kNoAnswer));
    return std::move(*inner);
}

// Blocks the calling thread, so a callback that needs this same thread could not arrive before the
// timeout.
Result eval_json(framework::Webview& view, const std::string& script) {
    // Shared with the callback, so the channel outlives this function when the answer comes after
    // the timeout.
    auto channel = std::make_shared<Channel>();
    view.eval(bounded_script(script), [channel](std::expected<std::string, std::string> r) {
        {
            std::lock_guard lock(channel->mutex);
            // The first answer wins; a repeated callback must not overwrite a value the waiter may
            // be moving out.
            if (channel->answer) return;
            channel->answer = std::move(r);
        }
        channel->cv.notify_all();
    });
    // Locked only after eval returns, so a callback run inside eval does not deadlock. The
    // predicate then finds an answer that came before the wait and ignores spurious wakeups.
    std::unique_lock lock(channel->mutex);
    if (!channel->cv.wait_for(lock, std::chrono::seconds(10), [&] { return channel->answer.has_value(); }))
        return std::unexpected(fail("page_timeout", kPageTimeout));
    auto answer = std::move(*channel->answer);
    lock.unlock();
    if (!answer) return std::unexpected(fail("page_unreadable", answer.error()));
    return read_answer(*answer);
}

// A number is refused even if its digits would do: 12 fails, "12" passes.
std::expected<std::optional<std::string>, NativeError> tab_id_arg(const Json& args) {
    if (!args.is_object() || !args.contains("tab_id") || args["tab_id"].is_null()) return std::nullopt;
    const Json& v = args["tab_id"];
    if (v.is_string() && ascii_digits(v.get_ref<const std::string&>(), 1, 6)) return v.get<std::string>();
    return std::unexpected(fail("invalid_arguments", kBadTabId));
}

// Has three outcomes: an error when the call is refused, an empty Open when the caller has no page
// open, and a TabView whose view is not null. Callers must test both levels before using the view.
std::expected<Open, NativeError> tab_and_view_for(framework::AppHandle& app, const Json& args) {
    auto tab_id = tab_id_arg(args);
    if (!tab_id) return std::unexpected(tab_id.error());
    const auto caller = owner::caller::read();
    if (browser::agent::GATE().is_paused(caller.key())) return std::unexpected(fail("user_took_over", kTookOver));
    if (owner::is_blocked(caller)) return std::unexpected(fail("browser_closed", kClosed));
    // An empty tab_id asks for the caller's current tab. The result holds either a refusal or a
    // Found, so std::get below is reached only after each refusal has returned.
    auto found = browser::agent_tabs::view_of(app, caller, *tab_id);
    if (auto* refusal = std::get_if<browser::tabs::TabRefusal>(&found)) {
        switch (*refusal) {
            case browser::tabs::TabRefusal::NotFound:
                return std::unexpected(fail("tab_not_found", "No such tab. Call browser_tabs_list for this chat's tabs."));
            case browser::tabs::TabRefusal::NotYours:
                return std::unexpected(fail(
                    "tab_not_yours",
                    "That tab is not this chat's: you can use only your own browser's tabs (browser_tabs_list)."));
            case browser::tabs::TabRefusal::Closed:
                return std::unexpected(fail("browser_closed", kClosed));
        }
    }
    auto& open = std::get<browser::agent_tabs::Found>(found);
    // Found may be empty or carry a null view; both become nothing open, and touch is skipped.
    if (!open || !open->second) return Open{};
    browser::agent_tabs::touch(caller);
    return Open{TabView{open->first, open->second}};
}

std::expected<ViewPtr, NativeError> view_for(framework::AppHandle& app, const Json& args) {
    auto open = tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    return *open ? (*open)->view : nullptr;
}

// Does not validate the id, so it belongs after tab_and_view_for has accepted the same arguments.
std::string tab_id_for(const Json& args) {
    if (auto given = string_arg(args, "tab_id")) return *given;
    return browser::tabs::caller_tab().value_or("");
}

// A function text "(function (a, b) {...})" with 20000 and 200 becomes "(function (a, b)
// {...})(20000, 200)". The text must be an expression that can be called directly.
std::string call_text(std::string_view function, std::initializer_list<Json> args) {
    std::string out(function);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
    out += "(";
    bool first = true;
    for (const auto& a : args) {
        if (!first) out += ", ";
        first = false;
        // Dumping as JSON quotes and escapes strings, so an argument stays a literal in the
        // script. Invalid UTF-8 is replaced, where the default handler would throw.
        out += a.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += ")";
    return out;
}

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Unsigned is tested first so that values above the int64 range are not read as signed. A Json
// built from a plain int is stored as signed and still accepted when it is not negative; -1 and
// 5.0 count as absent.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Only the boolean true counts; 1 and "true" give false.
bool true_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quorvy::mcp::browser_tools
