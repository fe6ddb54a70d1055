#pragma once
// What every browser tool shares: evaluating a page script and reading its
// JSON answer, finding the caller's tab and web view, and naming the tab a
// result refers to. The caller is the per-thread owner of the built-in browser.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
class Webview;
}  // namespace quorvy::framework

namespace quorvy::mcp::browser_tools {

using Json = common::json::Json;
using native::NativeError;
using Result = std::expected<Json, NativeError>;
using ViewPtr = std::shared_ptr<framework::Webview>;

inline constexpr std::string_view kTookOver =
    "The user has taken over this browser for now. Wait a little and try again, or continue without the browser.";
inline constexpr std::string_view kClosed =
    "This browser is closed for good (the scheduled run ended, or the user signed out). Stop using the browser.";
inline constexpr std::string_view kClosedList =
    "This browser is closed for good (the scheduled run ended, or the user signed out).";
inline constexpr std::string_view kBadTabId = "`tab_id` is a tab id from browser_tabs_list.";
inline constexpr std::string_view kPageTimeout = "The page did not answer within 10 seconds (still loading?). Try again.";
inline constexpr std::string_view kNoAnswer = "The page did not answer.";
inline constexpr std::string_view kScriptFailed = "The page's script failed.";

inline NativeError fail(std::string_view code, std::string_view message) {
    return NativeError::failed(std::string(code), std::string(message));
}

// A tab of the caller with its live web view.
struct TabView {
    std::string tab_id;
    ViewPtr view;
};
// None means nothing open: each tool words its own refusal.
using Open = std::optional<TabView>;

// The longest answer a page script may give, and the longest text of what
// it threw, in UTF-16 code units as the page measures its text.
inline constexpr std::size_t kMaxAnswerChars = 2'097'152;
inline constexpr std::size_t kMaxThrownChars = 1000;
// What a value parsed from a page may hold: as many values and as much text
// as an answer within kMaxAnswerChars can (a UTF-16 code unit is at most
// three bytes of UTF-8), nested no deeper than the common depth.
inline constexpr common::JsonBudget kPageBudget{.values = kMaxAnswerChars, .text_bytes = 3 * kMaxAnswerChars};
std::string answer_too_large(std::size_t chars);
std::string thrown_too_large(std::size_t chars);

// The script's answer: the web view's JSON text of a JSON.stringify(...) result.
Result read_answer(std::string_view text);
// The script (an expression) wrapped so that the page answers its text only
// when it is a string within kMaxAnswerChars: its length when it is longer,
// null when it is not a string; and what it threw as {"thrown": text}, or
// {"thrown": length} past kMaxThrownChars. The checks use nothing the page
// can redefine, so what crosses into this process is bounded before it is copied.
std::string bounded_script(std::string_view script);
// Evaluates the bounded script and waits up to 10 s for its answer; a late answer is dropped.
Result eval_json(framework::Webview& view, const std::string& script);

// The `tab_id` argument: absent or null is the current tab, else 1 to 6 ASCII digits.
std::expected<std::optional<std::string>, NativeError> tab_id_arg(const Json& args);
std::expected<Open, NativeError> tab_and_view_for(framework::AppHandle& app, const Json& args);
// The web view alone; null when nothing is open.
std::expected<ViewPtr, NativeError> view_for(framework::AppHandle& app, const Json& args);
// The `tab_id` argument when it is a string, else the caller's current tab, else "".
std::string tab_id_for(const Json& args);

// A page script call: the function text, then its arguments as JSON.
std::string call_text(std::string_view function, std::initializer_list<Json> args);

// Lenient argument reading: a value of the wrong type counts as absent.
std::optional<std::string> string_arg(const Json& args, std::string_view key);
// A non-negative integer argument.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);
bool true_arg(const Json& args, std::string_view key);

// The page snapshot script, called with (text limit, element limit).
extern const char* const kSnapshotScript;

}  // namespace quorvy::mcp::browser_tools
