#pragma once
// A stand-in org.kde.StatusNotifierWatcher on the session bus, as a desktop
// panel provides it: tray icons register with it, and the test reads their
// properties and exported menus (com.canonical.dbusmenu) over D-Bus the way a
// panel does, and clicks their items.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvy::test {

struct RegisteredItem {
    std::string bus_name;     // the registering connection
    std::string object_path;  // the item's object
    std::string sender;       // the unique name that called the watcher
    unsigned pid = 0;         // resolved from the sender when a test asks
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
};

class StatusNotifierWatcher {
public:
    StatusNotifierWatcher();  // owns the name before it returns
    ~StatusNotifierWatcher();

    // The item that the process registered, once it has.
    std::optional<RegisteredItem> wait_for_item(unsigned pid, std::chrono::seconds timeout);
    // A string property of org.kde.StatusNotifierItem ("Id", "Title", "Status", "Menu").
    std::optional<std::string> item_property(const RegisteredItem& item, const std::string& name);
    // The top level of the item's menu.
    std::vector<MenuEntry> menu(const RegisteredItem& item);
    // Clicks a menu entry as a panel does.
    bool click(const RegisteredItem& item, int entry_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::test
