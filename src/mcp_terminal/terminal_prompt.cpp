#include "mcp_terminal/terminal_prompt.hpp"

#include <gio/gio.h>

#include <expected>

#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"

namespace quorvy::mcp::terminal_prompt {
namespace {

auto log() { return common::logger("quorvy::mcp_terminal"); }

void append_shown(std::string& out, char32_t c) { common::append_utf8(out, sanitize_preview_char(c)); }

// org.freedesktop.Notifications over GIO; the error text when there is no bus or no answer.
std::expected<void, std::string> desktop_notify(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto fail = [&](std::string_view fallback) {
        std::string m = error ? error->message : std::string(fallback);
        if (error) g_error_free(error);
        return std::unexpected(std::move(m));
    };
    if (!bus) return fail("no session bus");
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Quorvy", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return fail("no answer");
    g_variant_unref(reply);
    return {};
}

}  // namespace

char32_t sanitize_preview_char(char32_t c) {
    const bool control = (c < 0x20 && c != 0x09) || (c >= 0x7f && c <= 0x9f);
    const bool bidi = c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    return control || bidi ? U'\uFFFD' : c;
}

std::string sanitize_shown_text(std::string_view text) {
    const std::string valid = common::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        const auto step = common::utf8_step(valid, at);
        if (step.code_point == U'\n') out.push_back('\n');
        else append_shown(out, step.code_point);
        at += step.length;
    }
    return out;
}

FilePreview FilePreview::of_bytes(std::string_view path, std::string_view content, std::string_view sha256) {
    FilePreview p{std::string(path), std::string(sha256), {}, content.size(), false};
    if (!common::is_valid_utf8(content)) {
        p.preview = "[binary file, " + std::to_string(content.size()) + " bytes, no preview]";
        return p;
    }
    std::size_t lines_total = 0, taken = 0, used = 0;
    bool cut = false;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        const bool has_lf = end != std::string_view::npos;
        if (!has_lf) end = content.size();
        std::string_view line = content.substr(at, end - at);
        if (has_lf && line.ends_with('\r')) line.remove_suffix(1);
        at = has_lf ? end + 1 : end;
        ++lines_total;
        if (cut) continue;
        if (taken >= PREVIEW_LINES || used >= PREVIEW_CHARS) {
            cut = true;
            continue;
        }
        const std::size_t budget = PREVIEW_CHARS - used;
        std::size_t chars = 0, pos = 0;
        while (pos < line.size() && chars < budget) {
            const auto step = common::utf8_step(line, pos);
            append_shown(p.preview, step.code_point);
            pos += step.length;
            ++chars;
        }
        if (pos < line.size()) {
            cut = true;
            continue;
        }
        p.preview.push_back('\n');
        used += chars + 1;
        ++taken;
    }
    p.preview_truncated = cut || lines_total > PREVIEW_LINES;
    return p;
}

Json ApprovalPrompt::payload() const {
    Json out = Json::object();
    out["approvalId"] = approval_id;
    out["connId"] = conn_id;
    out["connName"] = conn_name;
    out["host"] = host;
    out["username"] = username;
    out["port"] = port;
    out["command"] = sanitize_shown_text(command);
    out["expiresAt"] = expires_at;
    out["defaultVisible"] = default_visible;
    if (file) {
        Json f = Json::object();
        f["path"] = file->path;
        f["bytes"] = file->bytes;
        f["sha256"] = file->sha256;
        f["preview"] = file->preview;
        f["previewTruncated"] = file->preview_truncated;
        out["file"] = std::move(f);
    } else {
        out["file"] = nullptr;
    }
    return out;
}

void AppApprovalUi::prompt(const ApprovalPrompt& prompt) {
    app_->emit(std::string(APPROVAL_EVENT), prompt.payload());
    if (auto main = app_->get_window("main")) {
        // On the event loop, so the proposing thread never waits on the window; a failed step is skipped.
        app_->run_on_main([main] {
            const auto step = [](auto&& work) {
                try {
                    work();
                } catch (const std::exception&) {
                }
            };
            step([&] { main->unminimize(); });
            step([&] { main->show(); });
            step([&] { main->set_focus(); });
            step([&] { main->request_user_attention(framework::UserAttention::Informational); });
        });
    }
    if (auto shown = desktop_notify("Quorvy", std::string(NOTIFICATION_BODY)); !shown)
        log()->debug("mcp: approval notification unavailable: {}", shown.error());
}

void AppApprovalUi::cancelled(const std::string& approval_id) {
    app_->emit(std::string(CANCELLED_EVENT), Json{{"approvalId", approval_id}});
}

void AppApprovalUi::auto_approved(const ApprovalPrompt& prompt) {
    app_->emit(std::string(AUTO_APPROVED_EVENT), prompt.payload());
}

}  // namespace quorvy::mcp::terminal_prompt
