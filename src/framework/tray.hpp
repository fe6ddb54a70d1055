#pragma once
// Tray icons: one icon with a flat menu of plain items. Backends show it
// through the desktop's indicator service; a backend without one refuses to
// create it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvy::framework {

class AppHandle;

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    Kind kind = Kind::Click;
    Button button = Button::Left;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<std::uint8_t> png;  // the image as a PNG file; empty for none
    std::vector<TrayMenuItem> items;
    // Both run on the event-loop thread.
    std::function<void(AppHandle&, const std::string& item_id)> on_menu;
    std::function<void(AppHandle&, const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    const std::string& id() const { return id_; }
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void set_item_text(const std::string& item_id, const std::string& text) = 0;
    virtual void set_item_enabled(const std::string& item_id, bool enabled) = 0;

protected:
    explicit TrayIcon(std::string id) : id_(std::move(id)) {}

private:
    std::string id_;
};

}  // namespace quorvy::framework
