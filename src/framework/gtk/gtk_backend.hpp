#pragma once
// The desktop backend: GTK 3 windows, each filled by one WebKitGTK web view:
// the application windows' own on one web context, child web views and popups
// on another, each serving the application's own origin, the command channel
// and the application's custom schemes. No GTK header here.
#include <memory>

#include "framework/framework.hpp"

namespace quorvy::framework::gtk {

class GtkBackend final : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    std::expected<void, std::string> init(App& app) override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(App& app, const WindowConfig& config) override;
    void run_loop(App& app) override;
    void quit_loop() override;
    void post_main(std::function<void()> fn) override;
    bool on_main_thread() const override;
    void emit_to_webviews(const std::string& event, const json& payload, EventKind kind) override;
    std::vector<Monitor> monitors() override;
    std::optional<Position> cursor_position() override;
    std::expected<std::string, std::string> clipboard_read_text() override;
    std::expected<void, std::string> clipboard_write_text(const std::string& text) override;
    void file_dialog(const FileDialogRequest& request, FileDialogDone done) override;
    void message_dialog(const MessageDialogRequest& request, MessageDialogDone done) override;
    std::expected<void, std::string> set_launcher_badge(const std::string& window_label, std::optional<std::int64_t> count,
                                                        const std::string& desktop_id) override;
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(App& app, TrayConfig config) override;
    std::expected<void, std::string> open_external(const std::string& url) override;
    std::expected<void, std::string> set_window_menu(const std::string& window_label,
                                                     std::optional<std::vector<MenuNode>> menu,
                                                     MenuChosen chosen) override;
    std::expected<void, std::string> popup_menu(const std::string& window_label, std::vector<MenuNode> menu,
                                                std::optional<Position> at, MenuChosen chosen) override;
    void menu_choice(App& app, const std::string& item_id) override;
    void run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) override;
    std::expected<std::shared_ptr<Window>, std::string> create_popup_window(App& app, const PopupConfig& config) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvy::framework::gtk
