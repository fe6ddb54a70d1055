// The upload tool: the file is checked first (outside the application's data,
// a regular file, nothing that looks like a secret), then its input is found
// and marked in the page, the user is asked, and the file handed to the input.
#include "mcp_browser/browser_upload/upload.hpp"

#include <filesystem>
#include <system_error>

#include "browser/agent_gate.hpp"
#include "browser_url/whatwg_url.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"
#include "framework/webview.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/registry.hpp"
#include "mcp_browser/browser_tools_page.hpp"
#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace quorvy::mcp::browser_upload {

namespace {

namespace fs = std::filesystem;
namespace bt = browser_tools;
namespace agent = browser::agent;

// Takes 'e' and one to six digits: "e12" and "e000001" pass, while "e", "E12" and "e1234567"
// (eight characters) are refused.
bool is_ref(std::string_view ref) {
    if (ref.size() < 2 || ref.size() > 7 || ref[0] != 'e') return false;
    for (char c : ref.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

NativeError mark_refusal(const Json& answer) {
    // An answer that is no object, or whose "reason" is missing or not a string, keeps this value
    // and so counts as a page without a file input.
    std::string reason = "no_file_input";
    if (answer.is_object())
        if (auto it = answer.find("reason"); it != answer.end() && it->is_string()) reason = it->get<std::string>();
    if (reason == "no_file_input")
        return bt::fail("no_file_input",
                        "No file upload was found for that element. Read the page again and pick the upload button or "
                        "field.");
    if (reason == "ambiguous_input")
        return bt::fail("ambiguous_input",
                        "There are several file uploads on the page; use the ref of the one you mean (or the button "
                        "right next to it).");
    if (reason == "input_disabled") return bt::fail("input_disabled", "That file upload is disabled on the page right now.");
    if (reason == "ref_ambiguous") return bt::fail("ref_ambiguous", "Several elements match that ref now; read the page again.");
    // Reached for "ref_not_found" itself and for a reason that matches none of the cases above.
    return bt::fail("ref_not_found", "The element is gone; read the page again.");
}

namespace {

// A fresh token: a version 4 UUID as 32 lower-case hexadecimal digits.
std::expected<std::string, NativeError> new_token() {
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(bt::fail("upload_failed", id.error()));
    // Dashes are dropped and letters lowered, so the 36 characters of a UUID become 32 that can
    // stand in an attribute value unescaped.
    std::string out;
    for (char c : *id)
        if (c != '-') out += common::ascii_lower(c);
    return out;
}

}  // namespace

// The script tries the nearest match first: the element itself, an input inside it, the control of
// its own or an enclosing label, then up to five ancestors that hold exactly one file input, and
// last the only file input of the document. Two inputs under one ancestor are not guessed between;
// with no other match the answer is "ambiguous_input". Old marks in that document are removed
// before the new one is set, so the token stands on one input there.
std::string mark_script(std::string_view ref, std::string_view token) {
    return bt::call_text(R"JS((function (R, TAG) {
  var el = null, amb = false;
  if (typeof window.__quorvyFind === 'function') {
    var f = window.__quorvyFind(R) || {};
    if (f.e) el = f.e; else if (f.ambiguous) amb = true;
  } else {
    var all = document.querySelectorAll('[data-quorvy-ref]');
    for (var i = 0; i < all.length; i++) if (all[i].getAttribute('data-quorvy-ref') === R) { el = all[i]; break; }
  }
  if (!el) return JSON.stringify({ok: false, reason: amb ? 'ref_ambiguous' : 'ref_not_found'});
  function isFile(x) { return !!x && x.tagName === 'INPUT' && String(x.type || '').toLowerCase() === 'file'; }
  var doc = el.ownerDocument || document, pick = null;
  if (isFile(el)) pick = el;
  if (!pick && el.querySelector) pick = el.querySelector('input[type=file]');
  if (!pick && el.tagName === 'LABEL' && isFile(el.control)) pick = el.control;
  if (!pick && el.parentElement) {
    var label = el.parentElement.closest('label');
    if (label && isFile(label.control)) pick = label.control;
  }
  for (var up = el.parentElement, k = 0; !pick && up && k < 5; up = up.parentElement, k++) {
    var within = up.querySelectorAll('input[type=file]');
    if (within.length === 1) pick = within[0];
  }
  var inputs = doc.querySelectorAll('input[type=file]');
  if (!pick && inputs.length === 1) pick = inputs[0];
  if (!pick) return JSON.stringify({ok: false, reason: inputs.length ? 'ambiguous_input' : 'no_file_input', count: inputs.length});
  if (pick.disabled) return JSON.stringify({ok: false, reason: 'input_disabled'});
  var marked = doc.querySelectorAll('[data-quorvy-upload]');
  for (var m = 0; m < marked.length; m++) marked[m].removeAttribute('data-quorvy-upload');
  pick.setAttribute('data-quorvy-upload', TAG);
  return JSON.stringify({ok: true, multiple: !!pick.multiple, accept: pick.getAttribute('accept') || ''});
}))JS",
                         {Json(std::string(ref)), Json(std::string(token))});
}

std::expected<void, NativeError> set_files(const std::string&, const fs_guard::ReadFile&) {
    return std::unexpected(bt::fail("not_supported", kNotSupported));
}

// The user is asked only after the file and the page's input have both passed, so no question
// appears for an upload that could not start. The checks on the arguments and the file come before
// the page is touched; a refusal there leaves no mark in it.
std::expected<Json, NativeError> upload(framework::AppHandle& app, const Json& args) {
    const auto ref = bt::string_arg(args, "ref");
    if (!ref || !is_ref(*ref))
        return std::unexpected(bt::fail("invalid_arguments", "`ref` must be a ref from browser_read_page, like e12."));
    const auto path = registry::path_argument("browser_upload_file", args, "path");
    if (!path || path->empty())
        return std::unexpected(bt::fail("invalid_arguments", "`path` (an absolute path to a local file) is required."));

    // Opened now and handed on as that descriptor once the user agreed, so
    // what was checked is what goes.
    fs_guard::OsError unreadable;
    // A failed open has two meanings, told apart by `unreadable`: a code other than 0 is an error
    // of the system and its text is passed on, while code 0 leads to the general
    // "file_not_allowed".
    auto opened = fs_guard::ReadFile::open(*path, fs_guard::app_owned_roots(app.paths().owned_folders()), &unreadable);
    if (!opened && unreadable.code != 0) return std::unexpected(bt::fail("file_not_found", unreadable.text));
    if (!opened)
        return std::unexpected(bt::fail(
            "file_not_allowed",
            "That file does not exist or is inside Quorvy's own data. Give an absolute path to an ordinary file."));
    // The path as the opened file reports it, not the caller's string. The secret check, the name
    // and the path shown to the user all rest on this one.
    const fs::path file = opened->path();
    if (!opened->is_regular())
        return std::unexpected(bt::fail("not_a_file", "Only a single file can be uploaded (not a folder)."));
    // st_size is a signed type; the size is shown and returned as an unsigned number.
    const std::uint64_t size = static_cast<std::uint64_t>(opened->stat().st_size);
    // A value here is the reason itself, worded so that it completes the sentence in the message;
    // none lets the file through.
    if (auto reason = secret_reason(file))
        return std::unexpected(bt::fail("file_not_allowed", "Quorvy never uploads " + std::string(*reason) +
                                                                ". Ask the user to upload it themselves if they really "
                                                                "mean to."));

    // Two levels to check: the outer error is a refusal to name a view, an empty view inside a
    // success means that no page is open.
    auto view = bt::view_for(app, args);
    if (!view) return std::unexpected(view.error());
    if (!*view) return std::unexpected(bt::fail("browser_not_open", "The Browser has no page open. Use browser_navigate first."));
    // The approval is asked for a host, so a page without one, such as about:blank, ends here.
    const auto url = browser::url::parse((*view)->url());
    if (!url || !url->host || url->host->empty())
        return std::unexpected(bt::fail("browser_not_open", "The Browser shows no website."));
    const std::string host = common::ascii_lower(*url->host);

    // Each call gets its own token, so a mark left by an earlier call is not taken for this one.
    auto token = new_token();
    if (!token) return std::unexpected(token.error());
    auto marked = bt::eval_json(**view, mark_script(*ref, *token));
    if (!marked) return std::unexpected(marked.error());
    // A script that ran can still refuse. Only a JSON true under "ok" goes on; a missing "ok", a 1
    // or the string "true" is handled as a refusal.
    if (!marked->is_object() || marked->value("ok", Json()) != Json(true)) return std::unexpected(mark_refusal(*marked));

    // A file name need not be valid UTF-8, but it goes into the question, the messages and the
    // JSON result, so bad bytes are replaced first.
    const std::string name = common::utf8_lossy(file.filename().string());
    const std::string shown = display_path(file);
    agent::EachTimeOptions ask;
    ask.file = agent::FileNamed{shown, size};
    ask.remote_check = true;
    // Only Allowed leaves the switch; the other outcomes return with their own code, so the caller
    // can tell a refusal from a missing answer or a user who took over.
    switch (agent::ask_user_each_time_with(app, host, "upload a file", name + " (" + size_text(size) + ")", ask)) {
        case agent::AskOutcome::Refused:
            return std::unexpected(bt::fail("upload_refused", "The user did not allow uploading " + name + " to " + host +
                                                                  ". Do not try again unless they ask."));
        case agent::AskOutcome::Timeout:
            return std::unexpected(bt::fail("approval_timeout", "The user did not answer in time."));
        case agent::AskOutcome::Stopped:
            return std::unexpected(bt::fail("user_took_over", bt::kTookOver));
        case agent::AskOutcome::Allowed:
            break;
    }
    // The token is the link to the page: it names the input that mark_script marked before the
    // question was shown.
    if (auto set = set_files(*token, *opened); !set) return std::unexpected(set.error());

    // The result gives the bare file name; the path from display_path is used for the question
    // alone.
    Json out = Json::object();
    out["tab_id"] = bt::tab_id_for(args);
    out["ref"] = *ref;
    out["file"] = name;
    out["size"] = size;
    out["done"] = true;
    return out;
}

}  // namespace quorvy::mcp::browser_upload
