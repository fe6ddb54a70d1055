#include "mcp_browser/browser_act.hpp"

#include <chrono>
#include <thread>

#include "browser/agent_tabs.hpp"
#include "browser/browser.hpp"
#include "browser/owner.hpp"
#include "browser/tabs.hpp"
#include "browser_url/url_guard.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/webview.hpp"

namespace quorvy::mcp::browser_act {

using browser_tools::fail;
namespace bt = browser_tools;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLoading = "Loading. Call browser_wait, then browser_read_page.";
constexpr std::string_view kBadRef = "`ref` is an element ref from browser_read_page, like e12.";

// Checks the page at once and again every 150 ms until it holds or 15 s have passed.
template <class Check>
bool poll_15s(Check check) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() - start > 15s) return false;
        std::this_thread::sleep_for(150ms);
    }
}

std::expected<std::string, NativeError> checked_ref(const Json& args) {
    auto ref = bt::string_arg(args, "ref");
    if (!ref) return std::unexpected(fail("invalid_arguments", "`ref` is required."));
    if (!is_ref(*ref)) return std::unexpected(fail("invalid_arguments", kBadRef));
    return *ref;
}

// Finds the page and asks the user; answers the web view.
std::expected<ViewPtr, NativeError> page_and_ask(framework::AppHandle& app, const Json& args, const std::string& action,
                                                 const std::string& ref) {
    auto page = page_host(app, args);
    if (!page) return std::unexpected(page.error());
    auto answer = browser::agent::ask_user(app, page->second, action, ref);
    if (answer != browser::agent::AskOutcome::Allowed) return std::unexpected(refused(answer, page->second));
    return page->first;
}

// The first n code points of UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++count;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}


}  // namespace

bool is_ref(std::string_view text) {
    if (text.size() < 2 || text.size() > 7 || text[0] != 'e') return false;
    for (char c : text.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::string lower_host(std::string_view host) { return common::ascii_lower(host); }

NativeError refused(browser::agent::AskOutcome answer, const std::string& host) {
    using browser::agent::AskOutcome;
    switch (answer) {
        case AskOutcome::Timeout:
            return fail("approval_timeout", "The user did not answer the request to act on " + host + " in time.");
        case AskOutcome::Stopped:
            return fail("user_took_over", bt::kTookOver);
        default:
            return fail("site_not_allowed",
                        "The user did not allow the agent on " + host + ". Do not try again unless they ask you to.");
    }
}

std::expected<std::pair<ViewPtr, std::string>, NativeError> page_host(framework::AppHandle& app, const Json& args) {
    auto open = bt::tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    if (!*open)
        return std::unexpected(fail("browser_not_open", "The Browser has no page open. Use browser_navigate to open one."));
    auto url = browser::url::parse((*open)->view->url());
    if (!url || !url->host || url->host->empty())
        return std::unexpected(fail("browser_not_open", "The Browser shows no website. Use browser_navigate first."));
    return std::pair{(*open)->view, lower_host(*url->host)};
}

std::string rich_check_script(const std::string& ref, const std::string& typed) {
    const std::string probe = first_code_points(common::trim_unicode_space(typed), 24);
    return bt::call_text(scripts::kRichCheck, {Json(ref), Json(probe)});
}

Result navigate(framework::AppHandle& app, const Json& args) {
    auto text = bt::string_arg(args, "url");
    if (!text) return std::unexpected(fail("invalid_arguments", "`url` is required."));
    auto url = browser::url_guard::from_input(*text);
    if (!url || url->scheme == "about")
        return std::unexpected(fail("url_not_allowed", "Only http and https pages can be opened in the Browser."));
    const std::string href = url->href();
    const std::string host = url->host ? lower_host(*url->host) : "";
    auto open = bt::tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    auto answer = browser::agent::ask_user(app, host, "open", href);
    if (answer != browser::agent::AskOutcome::Allowed) return std::unexpected(refused(answer, host));
    const bool new_tab = bt::true_arg(args, "new_tab");
    const auto caller = browser::owner::caller::read();
    Json out = Json::object();
    auto navigate_in = [&](framework::Webview& view) -> std::expected<void, NativeError> {
        auto went = view.navigate(href);
        if (!went) return std::unexpected(fail("navigation_failed", went.error()));
        return {};
    };
    if (caller.is_agent()) {
        if (*open && !new_tab) {
            if (auto went = navigate_in(*(*open)->view); !went) return std::unexpected(went.error());
            out["tab_id"] = bt::tab_id_for(args);
            out["url"] = href;
            out["note"] = kLoading;
            return out;
        }
        auto made = browser::agent_tabs::open_tab_as(app, caller, *url, true);
        if (!made) return std::unexpected(fail("browser_limit", made.error()));
        out["tab_id"] = made->first;
        out["url"] = href;
        out["new_tab"] = new_tab;
        out["note"] = new_tab ? "Opened in a new tab of your browser. Call browser_wait, then browser_read_page."
                              : "Loading in your browser. Call browser_wait, then browser_read_page.";
        return out;
    }
    if (*open && new_tab) {
        auto made = browser::open_in_new_tab(app, *url);
        if (!made) return std::unexpected(fail("browser_limit", made.error()));
        if (!poll_15s([&] { return browser::tabs::active_tab() == *made; }))
            return std::unexpected(fail("browser_not_open", "The new tab did not open."));
        out["tab_id"] = *made;
        out["url"] = href;
        out["new_tab"] = true;
        out["note"] = "Opened in a new tab. Call browser_wait, then browser_read_page.";
        return out;
    }
    if (*open) {
        if (auto went = navigate_in(*(*open)->view); !went) return std::unexpected(went.error());
        // The tab that was navigated, also when `tab_id` named one that is not active.
        out["tab_id"] = (*open)->tab_id;
        out["url"] = href;
        out["note"] = kLoading;
        return out;
    }
    app.emit("browser-agent-open", Json{{"url", href}});
    if (!poll_15s([&] { return browser::active_view(app) != nullptr; }))
        return std::unexpected(
            fail("browser_not_open", "The Browser did not open (is the Browser extension switched on?)."));
    out["tab_id"] = browser::tabs::caller_tab().value_or("");
    out["url"] = href;
    out["note"] = kLoading;
    return out;
}

Json dialog_answer(const Json& args) {
    if (!args.is_object() || !args.contains("dialog") || !args["dialog"].is_object()) return nullptr;
    const Json& d = args["dialog"];
    Json out = Json::object();
    out["accept"] = d.contains("accept") && d["accept"].is_boolean() ? d["accept"].get<bool>() : false;
    out["text"] = d.contains("text") && d["text"].is_string() ? d["text"] : Json(nullptr);
    return out;
}

NativeError act_failure(const Json& answer) {
    const std::string reason =
        answer.is_object() && answer.contains("reason") && answer["reason"].is_string() ? answer["reason"].get<std::string>() : "";
    if (reason == "ref_not_found")
        return fail("ref_not_found", "That element is gone (the page changed). Call browser_read_page again for fresh refs.");
    if (reason == "ref_ambiguous")
        return fail("ref_not_found",
                    "The page changed and several elements now look like that one. Call browser_read_page again for "
                    "fresh refs.");
    if (reason == "disabled") return fail("action_failed", "That element is disabled.");
    if (reason == "not_editable" || reason == "not_a_text_field")
        return fail("action_failed", "That element does not take text.");
    if (reason == "no_such_option") {
        std::string list;
        if (answer.contains("options") && answer["options"].is_array())
            for (const auto& o : answer["options"]) {
                if (!o.is_string()) continue;
                if (!list.empty()) list += " | ";
                list += o.get<std::string>();
            }
        return fail("action_failed", "That dropdown has no such option. Its options: " + list);
    }
    return fail("action_failed", "The page did not do it.");
}

Json act_result(const Json& args, const std::string& ref, const Json& answer) {
    Json out = Json::object();
    out["tab_id"] = bt::tab_id_for(args);
    out["ref"] = ref;
    out["done"] = true;
    if (answer.contains("dialogs") && answer["dialogs"].is_array() && !answer["dialogs"].empty()) {
        out["dialogs"] = answer["dialogs"];
        const bool answered = args.is_object() && args.contains("dialog") && args["dialog"].is_object();
        bool asks = false;
        for (const auto& d : answer["dialogs"])
            if (d.is_object() && d.contains("type") && (d["type"] == "confirm" || d["type"] == "prompt")) asks = true;
        if (!answered && asks)
            out["note"] =
                "The click opened a dialog (see dialogs) and it was answered Cancel. To accept it, click again with "
                "dialog: {\"accept\": true} (for a prompt add \"text\").";
    }
    if (answer.contains("refound") && answer["refound"] == true && !out.contains("note"))
        out["note"] =
            "The page had changed; the same element was found again. Refs from before may be stale: read the page "
            "again before the next steps.";
    return out;
}

Result click(framework::AppHandle& app, const Json& args) {
    auto ref = checked_ref(args);
    if (!ref) return std::unexpected(ref.error());
    auto view = page_and_ask(app, args, "click", *ref);
    if (!view) return std::unexpected(view.error());
    auto answer = bt::eval_json(**view, bt::call_text(scripts::kClick, {Json(*ref), dialog_answer(args)}));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object() || (*answer)["ok"] != true) return std::unexpected(act_failure(*answer));
    return act_result(args, *ref, *answer);
}

Result type_text(framework::AppHandle& app, const Json& args) {
    auto text = bt::string_arg(args, "text");
    if (!text) return std::unexpected(fail("invalid_arguments", "`text` is required."));
    if (code_points(*text) > 10000)
        return std::unexpected(fail("invalid_arguments", "`text` is limited to 10000 characters."));
    const bool submit = bt::true_arg(args, "submit");
    auto ref = checked_ref(args);
    if (!ref) return std::unexpected(ref.error());
    auto view = page_and_ask(app, args, "type", *ref);
    if (!view) return std::unexpected(view.error());
    auto answer = bt::eval_json(**view, bt::call_text(scripts::kType, {Json(*ref), Json(*text), Json(submit)}));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object() || (*answer)["ok"] != true) return std::unexpected(act_failure(*answer));
    Json out = act_result(args, *ref, *answer);
    if ((*answer).value("rich", false) != true) return out;

    if (submit)
        out["note"] =
            "submit is ignored in a rich text editor (Enter there starts a new line); click the form's button instead";
    auto again = page_host(app, args);
    if (!again) return std::unexpected(again.error());
    std::this_thread::sleep_for(150ms);
    auto inserted = bt::eval_json(*again->first, bt::call_text(scripts::kRichInsert, {Json(*ref), Json(*text)}));
    if (!inserted) return std::unexpected(inserted.error());
    if (!inserted->is_object() || (*inserted)["ok"] != true)
        return std::unexpected(
            fail("action_failed", "This editor did not take the text (paste and insertText were both refused)."));
    std::this_thread::sleep_for(250ms);
    auto shown = bt::eval_json(*again->first, rich_check_script(*ref, *text));
    if (!shown) return std::unexpected(shown.error());
    if (!shown->is_object() || (*shown)["ok"] != true)
        return std::unexpected(fail("action_failed",
                                    "The editor did not show the text after pasting it. Read the page to see what it holds."));
    return out;
}

Result wait(framework::AppHandle& app, const Json& args) {
    const auto needle = bt::string_arg(args, "text");
    std::uint64_t limit = 10000;
    if (auto given = bt::count_arg(args, "timeout_ms")) limit = std::clamp<std::uint64_t>(*given, 500, 30000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    const std::string script = bt::call_text(scripts::kWait, {needle ? Json(*needle) : Json(nullptr)});
    while (true) {
        auto open = bt::tab_and_view_for(app, args);
        if (!open) return std::unexpected(open.error());
        if (*open) {
            auto answer = bt::eval_json(*(*open)->view, script);
            if (answer && answer->is_object() && (*answer)["ready"] == true && (*answer)["found"] == true) {
                Json out = Json::object();
                out["tab_id"] = bt::tab_id_for(args);
                out["ready"] = true;
                out["url"] = answer->contains("url") ? (*answer)["url"] : Json(nullptr);
                return out;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(fail("wait_timeout", needle ? "The text did not appear in time."
                                                               : "The page did not finish loading in time."));
        std::this_thread::sleep_for(300ms);
    }
}

}  // namespace quorvy::mcp::browser_act
