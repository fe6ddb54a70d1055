/*
 * Reads, edits or scrolls a field of the open page by turning the caller's arguments into a small
 * operation record, running one page script with it and translating the answer. Reading and
 * editing check the ref, find the view and its host, ask the user, and only then run the script.
 * Scrolling shares that path, but its ref is optional and it puts no question to the user. No
 * state is kept here between calls: each step hands on a value or an error, and the first error
 * ends the call.
 */
#include "mcp_browser/browser_fields.hpp"

#include "browser/agent_gate.hpp"
#include "browser_url/whatwg_url.hpp"
#include "framework/webview.hpp"
#include "mcp_browser/browser_act.hpp"
#include "mcp/server/redact.hpp"

namespace quorvy::mcp::browser_fields {

using browser_tools::fail;
namespace bt = browser_tools;

namespace {

constexpr std::string_view kNothingToDo = "Give `text`, or `from_line` (+ `to_line`) with `text`, or `find` + `replace`.";
constexpr std::string_view kGone = "The element is gone; read the page again.";

// A key without a usable value is left out of the record rather than set to null or 0.
void copy_count(const Json& args, Json& op, std::string_view key) {
    if (auto n = bt::count_arg(args, key)) op[std::string(key)] = *n;
}
void copy_string(const Json& args, Json& op, std::string_view key) {
    if (auto s = bt::string_arg(args, key)) op[std::string(key)] = *s;
}

}  // namespace

// The shape is checked before the ref goes into a script call: e12 passes, while 12 and e1234567
// are refused.
std::expected<std::string, NativeError> ref_arg(const Json& args) {
    auto ref = bt::string_arg(args, "ref");
    if (!ref || !browser_act::is_ref(*ref))
        return std::unexpected(fail("invalid_arguments", "`ref` must be a ref from browser_read_page, like e12."));
    return *ref;
}

// The lookup can fail in two ways, with an error or with an empty result when no page is open, and
// both must be ruled out before the view is used. A page whose URL has no host, such as
// about:blank, is refused too, since the host is what the user is asked about.
std::expected<std::pair<ViewPtr, std::string>, NativeError> page(framework::AppHandle& app, const Json& args) {
    auto open = bt::tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(fail("browser_not_open", "The Browser has no page open. Use browser_navigate first."));
    auto url = browser::url::parse((*open)->view->url());
    if (!url || !url->host || url->host->empty())
        return std::unexpected(fail("browser_not_open", "The Browser shows no website."));
    return std::pair{(*open)->view, browser_act::lower_host(*url->host)};
}

std::expected<void, NativeError> ask(framework::AppHandle& app, const std::string& host, const std::string& action,
                                     const std::string& ref) {
    auto answer = browser::agent::ask_user(app, host, action, ref);
    if (answer == browser::agent::AskOutcome::Allowed) return {};
    return std::unexpected(browser_act::refused(answer, host));
}

// Never fails itself: an answer that is no object, or has no string reason, becomes "" and matches
// no row.
NativeError reason_error(const Json& answer) {
    const std::string reason = answer.is_object() && answer.contains("reason") && answer["reason"].is_string()
                                   ? answer["reason"].get<std::string>()
                                   : "";
    struct Row {
        std::string_view reason, code, message;
    };
    // The script's word and the agent's code may differ: find_empty is reported as
    // invalid_arguments.
    static constexpr Row rows[] = {
        {"ref_ambiguous", "ref_ambiguous", "Several elements match that ref now; read the page again."},
        {"secret_field", "secret_field", "That is a password, hidden or card field; Quorvy never reads or writes it."},
        {"not_a_text_field", "not_a_text_field",
         "That element is not a text field or code editor. Use the ref browser_read_page gives the editor (tag "
         "\"editor\")."},
        {"find_empty", "invalid_arguments", "`find` is empty."},
        {"find_not_found", "find_not_found",
         "The `find` text is not in the field (it must match exactly, including spaces)."},
        {"find_ambiguous", "find_ambiguous",
         "The `find` text occurs more than once; add surrounding lines so it is unique, or pass all: true."},
        {"bad_lines", "bad_lines", "Those lines are not in the field; read it first to see how many lines it has."},
        {"nothing_to_do", "invalid_arguments", kNothingToDo},
        {"text_required", "invalid_arguments", "`text` is required with to: \"text\"."},
        {"text_not_found", "text_not_found", "That text is not on the page (or its frames)."},
    };
    for (const auto& row : rows)
        if (row.reason == reason) return fail(row.code, row.message);
    // ref_not_found has no row and ends here, as does every unknown word. A new reason in the
    // script therefore needs a row, or it is reported as a missing element.
    return fail("ref_not_found", kGone);
}

// An evaluation error is passed on unchanged; an answer counts as success only if its ok is true,
// and anything else goes through reason_error.
Result run(framework::Webview& view, const std::string& ref, const Json& op) {
    auto answer = bt::eval_json(view, bt::call_text(kFieldsScript, {Json(ref), op}));
    if (!answer) return std::unexpected(answer.error());
    if (answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true) return *answer;
    return std::unexpected(reason_error(*answer));
}

Json read_op(const Json& args) {
    Json op{{"op", "read"}};
    for (auto key : {"from_line", "to_line", "max_chars"}) copy_count(args, op, key);
    return op;
}

// The combination of keys is not judged here; the script answers nothing_to_do for that.
Json edit_op(const Json& args) {
    Json op{{"op", "edit"}};
    for (auto key : {"text", "find", "replace"}) copy_string(args, op, key);
    for (auto key : {"from_line", "to_line"}) copy_count(args, op, key);
    if (bt::true_arg(args, "all")) op["all"] = true;
    return op;
}

// Only the direction is checked, with down as the default. A missing text for "text" is left to
// the script, which answers text_required.
std::expected<Json, NativeError> scroll_op(const Json& args) {
    std::string to = "down";
    if (auto given = bt::string_arg(args, "to")) {
        if (*given != "up" && *given != "down" && *given != "top" && *given != "bottom" && *given != "text")
            return std::unexpected(fail("invalid_arguments", "`to` is up, down, top, bottom or text."));
        to = *given;
    }
    Json op{{"op", "scroll"}, {"to", to}};
    copy_string(args, op, "text");
    return op;
}

Result read(framework::AppHandle& app, const Json& args) {
    auto ref = ref_arg(args);
    if (!ref) return std::unexpected(ref.error());
    auto found = page(app, args);
    if (!found) return std::unexpected(found.error());
    // Asked after the ref and page checks, so the user is not bothered with a call that fails on
    // them, and before the script, so nothing is read without consent.
    if (auto allowed = ask(app, found->second, "read a field", *ref); !allowed) return std::unexpected(allowed.error());
    auto answer = run(*found->first, *ref, read_op(args));
    if (!answer) return answer;
    Json out = std::move(*answer);
    out.erase("ok");
    if (out.contains("text") && out["text"].is_string()) {
        // This refers to the string inside out, so the comparison must come before the cleaned
        // text is moved over it.
        const std::string& text = out["text"].get_ref<const std::string&>();
        std::string clean = redact::scrub(text);
        if (clean != text)
            out["note"] =
                "Secrets in this text are shown as <REDACTED>. Edit around them with from_line/to_line or "
                "find/replace; never write a <REDACTED> marker back.";
        out["text"] = std::move(clean);
    }
    out["ref"] = *ref;
    return out;
}

Result edit(framework::AppHandle& app, const Json& args) {
    auto ref = ref_arg(args);
    if (!ref) return std::unexpected(ref.error());
    // The marker is matched without its closing bracket, so longer forms are caught too. find is
    // not checked because it is only searched for, not written.
    for (auto key : {"text", "replace"})
        if (auto s = bt::string_arg(args, key); s && s->find("<REDACTED") != std::string::npos)
            return std::unexpected(fail("redacted_marker",
                                        "The text contains a <REDACTED> marker from a read. Writing it would replace "
                                        "a real secret; edit only the lines you mean to change."));
    const Json op = edit_op(args);
    auto found = page(app, args);
    if (!found) return std::unexpected(found.error());
    if (auto allowed = ask(app, found->second, "edit a field", *ref); !allowed) return std::unexpected(allowed.error());
    auto answer = run(*found->first, *ref, op);
    if (!answer) return answer;
    Json out = std::move(*answer);
    out.erase("ok");
    out["ref"] = *ref;
    out["done"] = true;
    out["hint"] = "Changed in the page only. Click the page's own Save button to keep it.";
    return out;
}

Result scroll(framework::AppHandle& app, const Json& args) {
    std::string ref;
    // A missing or empty ref skips the check and reaches the script as ""; any other value must
    // pass ref_arg.
    if (auto given = bt::string_arg(args, "ref"); given && !given->empty()) {
        auto checked = ref_arg(args);
        if (!checked) return std::unexpected(checked.error());
        ref = *checked;
    }
    auto op = scroll_op(args);
    if (!op) return std::unexpected(op.error());
    // Only the view is used below, but a page without a host is still refused.
    auto found = page(app, args);
    if (!found) return std::unexpected(found.error());
    auto answer = run(*found->first, ref, *op);
    if (!answer) return answer;
    answer->erase("ok");
    return answer;
}

}  // namespace quorvy::mcp::browser_fields
