// The command channel: the bridge's fetch POSTs to ipc://localhost/<command>.
// Who is calling comes from the engine only: the Origin header WebKit sets on
// the request and the current page of the web view that made it. Nothing in
// the body says who the caller is. The same channel carries the pages' pulls
// of their events.
#include <map>
#include <memory>
#include <mutex>

#include "framework/answer_layout.hpp"
#include "framework/channel_call.hpp"
#include "framework/gtk/navigation_policy.hpp"
#include "framework/gtk/scheme_request.hpp"

namespace quorvy::framework::gtk {

namespace {

// A page that shows answers as text (the console) asks with kHeadHeader: an
// answer over kAnswerHead bytes of JSON is kept here whole, and the page is
// handed its head with the answer's size and kind, so that the web process
// never reads more than it shows. Copy takes the kept answer from here. The
// text is made on a worker, never on the event loop.
constexpr const char* kHeadHeader = "X-Quorvy-Answer";
constexpr std::size_t kAnswerHead = std::size_t{1} << 20;
constexpr std::string_view kCopyAnswerPath = "__copy_answer";
constexpr const char* kAnswerHeaders =
    "X-Quorvy-Answer-Size, X-Quorvy-Answer-Length, X-Quorvy-Answer-Kind, X-Quorvy-Answer-Kept";

struct KeptAnswer {
    std::uint64_t id = 0;
    bool ok = true;
    std::shared_ptr<const std::string> text;
};

// The last kept answer of each web view: a newer one replaces it.
class KeptAnswers {
public:
    std::uint64_t keep(const std::string& view, bool ok, std::shared_ptr<const std::string> text) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++last_;
        kept_[view] = KeptAnswer{id, ok, std::move(text)};
        return id;
    }
    std::optional<KeptAnswer> find(const std::string& view, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(view);
        if (it == kept_.end() || it->second.id != id) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::uint64_t last_ = 0;
    std::map<std::string, KeptAnswer> kept_;
};

KeptAnswers& kept_answers() {
    static KeptAnswers kept;
    return kept;
}

// At most `size` bytes of the text, never ending inside a UTF-8 sequence.
std::string_view utf8_head(std::string_view text, std::size_t size) {
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

// The text's length as the page counts it, in UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        n += (b & 0xC0) != 0x80;
        n += b >= 0xF0;
    }
    return n;
}

SchemeResponse answer(int status, const Headers& cors, std::string body, std::string type = "application/json") {
    SchemeResponse r{status, cors, std::move(body)};
    r.headers.emplace_back("Content-Type", std::move(type));
    return r;
}

// The caller's origin as the engine reports it. A page that is not ours calls
// as its own origin whatever the header says.
std::string caller_origin(const SchemeRequest& req, WebKitWebView* view) {
    if (!view) return {};
    const std::string page_origin = origin_of(committed_uri(view));
    if (!is_app_origin(page_origin)) return page_origin.empty() ? "null" : page_origin;
    return req.header("Origin").value_or("");
}

using WeakQueue = std::weak_ptr<PageEventQueue>;

void forget_view(WebKitWebView* view, WeakQueue* queue) {
    if (auto q = queue->lock()) q->forget(view);
}

void on_view_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // A page of our own origin pulls again under a new id; any other page never pulls.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!is_app_origin(origin_of(uri ? uri : ""))) forget_view(view, static_cast<WeakQueue*>(data));
}

void on_view_gone(WebKitWebView* view, gpointer data) { forget_view(view, static_cast<WeakQueue*>(data)); }

void on_view_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    forget_view(view, static_cast<WeakQueue*>(data));
}

void watch_view(WebKitWebView* view, const std::shared_ptr<PageEventQueue>& queue) {
    static constexpr const char* kWatched = "quorvy-page-events-watched";
    if (g_object_get_data(G_OBJECT(view), kWatched)) return;
    g_object_set_data(G_OBJECT(view), kWatched, GINT_TO_POINTER(1));
    auto connect = [&](const char* signal, GCallback callback) {
        g_signal_connect_data(view, signal, callback, new WeakQueue(queue),
                              [](gpointer data, GClosure*) { delete static_cast<WeakQueue*>(data); }, GConnectFlags(0));
    };
    connect("load-changed", G_CALLBACK(on_view_load_changed));
    connect("destroy", G_CALLBACK(on_view_gone));
    connect("web-process-terminated", G_CALLBACK(on_view_process_ended));
}

// A page's pull of its next batch of events: answered when there is one.
void pull_events(GtkBackend::State& state, WebKitWebView* view, std::string page,
                 const std::shared_ptr<PendingRequest>& pending, const Headers& cors) {
    if (!state.page_events || !shows_app_origin(view)) {
        pending->finish(answer(403, cors, "\"refused\""));
        return;
    }
    watch_view(view, state.page_events);
    state.page_events->pull(view, std::move(page), [pending, cors](std::string batch) {
        pending->finish(answer(200, cors, std::move(batch)));
    });
}

// Copy of a kept answer: laid out as the page lays out its head (two spaces a
// level, deep levels flat) on a worker, then offered to the clipboard from the loop.
void copy_kept_answer(GtkBackend::State& state, const std::string& view, const std::string& body,
                      const std::shared_ptr<PendingRequest>& pending, const Headers& cors) {
    const json asked = json::parse(body, nullptr, false);
    const auto id = asked.is_object() && asked.contains("id") && asked["id"].is_number_unsigned()
                        ? asked["id"].get<std::uint64_t>()
                        : std::uint64_t{0};
    auto kept = kept_answers().find(view, id);
    if (!kept) {
        pending->finish(answer(410, cors, json("the answer is no longer kept: call the command again to copy it").dump()));
        return;
    }
    state.app->runtime().spawn_blocking([pending, cors, kept = std::move(*kept)] {
        std::shared_ptr<const std::string> text;
        try {
            // An error's sentence is shown, and copied, as the sentence itself.
            if (!kept.ok) {
                if (json whole = json::parse(*kept.text, nullptr, false); whole.is_string())
                    text = std::make_shared<std::string>(whole.get_ref<const std::string&>());
            }
            if (!text) text = std::make_shared<std::string>(lay_out_answer(*kept.text));
        } catch (const std::exception& e) {
            pending->finish(answer(500, cors, json(std::string("the answer could not be laid out: ") + e.what()).dump()));
            return;
        } catch (...) {
            pending->finish(answer(500, cors, json("the answer could not be laid out").dump()));
            return;
        }
        post_to_main([pending, cors, text] {
            if (!offer_clipboard_text(text)) {
                pending->finish(answer(500, cors, json("the clipboard did not take the text").dump()));
                return;
            }
            pending->finish(answer(200, cors, json{{"copied", text->size()}}.dump()));
        });
    });
}

void handle_call(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<GtkBackend::State*>(data);
    SchemeRequest req = read_scheme_request(request, *state);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const std::string origin = caller_origin(req, view);
    auto pending = std::make_shared<PendingRequest>(request);

    // Only our own pages may read the answers.
    Headers cors;
    if (is_app_origin(origin)) cors = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};

    // Child web views and popups have no channel: only an application
    // window's own web view reaches the program.
    if (!state->is_app_view(view)) {
        pending->finish(answer(403, cors, "\"refused\""));
        return;
    }
    const std::string prefix = std::string(kIpcOrigin) + "/";
    if (!req.url.starts_with(prefix)) {
        pending->finish(answer(404, cors, "\"not found\""));
        return;
    }
    if (req.method == "OPTIONS") {
        SchemeResponse r{204, cors, {}};
        if (!cors.empty()) {
            r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
            r.headers.emplace_back("Access-Control-Allow-Headers", std::string("Content-Type, ") + kHeadHeader);
            r.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        pending->finish(std::move(r));
        return;
    }
    if (req.method != "POST") {
        pending->finish(answer(405, cors, "\"the command channel takes POST only\""));
        return;
    }
    auto body = read_scheme_body(request);
    if (!body) {
        pending->finish(answer(413, cors, json(body.error()).dump()));
        return;
    }
    req.body = std::move(*body);

    std::string_view path(req.url);
    path.remove_prefix(prefix.size());
    if (path == kPageEventsPath) {
        // Only the page itself, not a frame of another origin inside it.
        if (!is_app_origin(origin)) {
            pending->finish(answer(403, cors, "\"refused\""));
            return;
        }
        pull_events(*state, view, std::move(req.body), pending, cors);
        return;
    }
    if (path == kCopyAnswerPath) {
        if (!is_app_origin(origin)) {
            pending->finish(answer(403, cors, "\"refused\""));
            return;
        }
        copy_kept_answer(*state, req.webview_label, req.body, pending, cors);
        return;
    }
    const bool head = req.header(kHeadHeader).value_or("") == "head";
    auto call = channel_call(path, req.header("Content-Type").value_or(""), std::move(req.body));
    if (!call) {
        pending->finish(answer(400, cors, json(call.error()).dump()));
        return;
    }
    call->origin = origin;
    call->webview_label = req.webview_label;
    call->window_label = req.webview_label;
    call->from_window_webview = true;  // only a window's own web view gets here

    Resolver resolver([pending, cors, head, app = state->app, view = req.webview_label](bool ok, json value) {
        if (ok && value.is_binary()) {
            const auto& bytes = value.get_binary();
            pending->finish(answer(200, cors, std::string(bytes.begin(), bytes.end()), "application/octet-stream"));
            return;
        }
        if (!head) {
            pending->finish(answer(ok ? 200 : 400, cors, value.dump(-1, ' ', false, json::error_handler_t::replace)));
            return;
        }
        auto make = [pending, cors, ok, view, value = std::move(value)] {
            auto text = std::make_shared<std::string>(value.dump(-1, ' ', false, json::error_handler_t::replace));
            SchemeResponse r = answer(ok ? 200 : 400, cors, {});
            r.headers.emplace_back("X-Quorvy-Answer-Size", std::to_string(text->size()));
            r.headers.emplace_back("X-Quorvy-Answer-Length", std::to_string(utf16_length(*text)));
            r.headers.emplace_back("X-Quorvy-Answer-Kind", value.type_name());
            if (!cors.empty()) r.headers.emplace_back("Access-Control-Expose-Headers", kAnswerHeaders);
            if (text->size() <= kAnswerHead) {
                r.body = std::move(*text);
            } else {
                r.body = std::string(utf8_head(*text, kAnswerHead));
                r.headers.emplace_back("X-Quorvy-Answer-Kept", std::to_string(kept_answers().keep(view, ok, text)));
            }
            pending->finish(std::move(r));
        };
        app->runtime().spawn_blocking(std::move(make));
    });
    state->app->handle_invoke(std::move(*call), resolver);
}
}  // namespace

void register_command_channel(GtkBackend::State& state, WebKitWebContext* context) {
    const std::string scheme(kIpcScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_call, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quorvy::framework::gtk
