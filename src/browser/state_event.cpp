/*
 * Turns one tab's state into the JSON the front end receives and emits it under one of two event
 * names, chosen by whether an owner is set. An absent url, title or loading value is written as
 * null, while the later fields leave out their key.
 */
#include "browser/state_event.hpp"

#include "framework/app_handle.hpp"

namespace quorvy::browser {

using Json = common::json::Json;

namespace {
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json BrowserState::to_json() const {
    Json out = Json::object();
    out["tabId"] = tab_id;
    out["url"] = text_or_null(url);
    out["title"] = text_or_null(title);
    out["loading"] = loading ? Json(*loading) : Json(nullptr);
    if (favicon) out["favicon"] = *favicon;
    if (favicon_dark) out["faviconDark"] = *favicon_dark;
    if (favicon_for) out["faviconFor"] = *favicon_for;
    if (load_error) out["loadError"] = *load_error;
    if (owner) out["owner"] = *owner;
    return out;
}

void emit_state(framework::AppHandle& app, const BrowserState& state) {
    app.emit(state.owner ? kAgentStateEvent : kStateEvent, state.to_json());
}

}  // namespace quorvy::browser
