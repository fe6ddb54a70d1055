/*
 * Plays the StatusNotifierWatcher on the session bus, so a test can find the tray item a process
 * registers, read its properties and menu, and click an entry. A private GLib main loop on its own
 * thread serves the incoming calls and appends registrations to a list guarded by a mutex. The
 * test's thread waits on the condition variable for that list to change, then calls the item
 * directly over the same connection. The constructor returns only once the bus name is owned, so
 * an application started afterwards finds the watcher present.
 */
#include "status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvy::test {

namespace {
// GDBus checks incoming calls and property reads against this description before the handlers run,
// so on_call can unpack its argument without testing its type. The constructor registers
// interfaces[0], hence the single interface.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
}  // namespace

// The mutex guards items and the two name flags, and cv signals a change to either. The GLib
// pointers are set before the thread starts and stay fixed until the destructor has joined it, so
// they are read without the lock.
struct StatusNotifierWatcher::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint owner = 0, object = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool name_settled = false, name_owned = false;
    std::vector<RegisteredItem> items;

    // Asks the bus daemon which process owns a connection. It blocks for up to five seconds, so
    // call it without the mutex; 0 means the lookup failed, the same value that marks an item as
    // unresolved.
    unsigned pid_of(const std::string& name) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return 0;
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        return pid;
    }

    // Runs on the loop thread for both methods. A host registration is merely answered, with
    // nothing recorded.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* me = static_cast<Impl*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            RegisteredItem item;
            // The argument may be an object path or a bus name. "/org/app/Item" sent by ":1.42"
            // gives bus name ":1.42" with that path; "org.example.Item" gives that name with the
            // path /StatusNotifierItem.
            if (service[0] == '/') {
                item.bus_name = sender;
                item.object_path = service;
            } else {
                item.bus_name = service;
                item.object_path = "/StatusNotifierItem";
            }
            // Kept apart from bus_name because wait_for_item looks up the process by the
            // connection that made the call, whatever name was passed.
            item.sender = sender;
            {
                std::lock_guard lock(me->mutex);
                me->items.push_back(item);
            }
            me->cv.notify_all();
            // Sent after the mutex is released, from the local item. A null destination broadcasts
            // the signal, and the argument joins name and path, as in ":1.42/org/app/Item".
            g_dbus_connection_emit_signal(me->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.bus_name + item.object_path).c_str()), nullptr);
        }
        // Every invocation must be answered once, or the caller waits until its own timeout. Null
        // stands for an empty reply, which suits both methods.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer data) {
        auto* me = static_cast<Impl*>(data);
        std::string p = property;
        // True though no host need have registered, so an item that checks for a host before
        // showing itself carries on.
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // Only RegisteredStatusNotifierItems is left by now. Its entries have the same joined form
        // as the signal, and the lock is held while the list is walked because wait_for_item
        // writes to the items from another thread.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(me->mutex);
        for (const auto& i : me->items) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
        return g_variant_builder_end(&b);
    }
};

StatusNotifierWatcher::StatusNotifierWatcher() : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    d->context = g_main_context_new();
    d->loop = g_main_loop_new(d->context, FALSE);
    d->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    d->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!d->bus) throw std::runtime_error("no session bus");
    // GDBus delivers callbacks to the context that is the thread's default at registration.
    // Without this push, the object's calls and the name callbacks would go to the caller's
    // context, which nothing here runs.
    g_main_context_push_thread_default(d->context);
    static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_get, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object already there.
    d->object = g_dbus_connection_register_object(d->bus, "/StatusNotifierWatcher", d->node->interfaces[0], &vtable, d,
                                                  nullptr, nullptr);
    d->owner = g_bus_own_name_on_connection(
        d->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* me = static_cast<Impl*>(data);
            std::lock_guard lock(me->mutex);
            me->name_settled = me->name_owned = true;
            me->cv.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            // This callback also runs when the name could not be acquired at all. It settles the
            // wait but leaves name_owned false, so the constructor fails at once instead of
            // waiting out its ten seconds.
            auto* me = static_cast<Impl*>(data);
            std::lock_guard lock(me->mutex);
            me->name_settled = true;
            me->cv.notify_all();
        },
        d, nullptr);
    // Pushing a context also acquires it, and only one thread can hold it at a time; it must be
    // given up here before the loop thread can take it.
    g_main_context_pop_thread_default(d->context);
    d->thread = std::thread([d] {
        g_main_context_push_thread_default(d->context);
        g_main_loop_run(d->loop);
        g_main_context_pop_thread_default(d->context);
    });
    std::unique_lock lock(d->mutex);
    d->cv.wait_for(lock, std::chrono::seconds(10), [d] { return d->name_settled; });
    // Reached with name_owned false both when the name was refused and when no answer came in
    // time.
    if (!d->name_owned) throw std::runtime_error("cannot own org.kde.StatusNotifierWatcher");
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    auto* d = impl_.get();
    // Stopping and joining the loop comes first, so no handler can be running on Impl while the
    // rest is taken apart.
    g_main_loop_quit(d->loop);
    d->thread.join();
    // The session connection is shared within the process and may outlive this object, so dropping
    // the reference alone would leave the name and the object in place.
    g_bus_unown_name(d->owner);
    g_dbus_connection_unregister_object(d->bus, d->object);
    g_dbus_connection_flush_sync(d->bus, nullptr, nullptr);
    g_object_unref(d->bus);
    g_dbus_node_info_unref(d->node);
    g_main_loop_unref(d->loop);
    g_main_context_unref(d->context);
}

// Process ids are looked up here, on the test's thread, and retried: a lookup
// made in the watcher's handler can time out on a loaded bus, and the item
// would then never be found.
std::optional<RegisteredItem> StatusNotifierWatcher::wait_for_item(unsigned pid, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The senders are copied so that the lookups run without the lock; otherwise on_call would
        // block for as long as a lookup takes.
        std::vector<std::string> unresolved;
        {
            std::lock_guard lock(impl_->mutex);
            for (const auto& i : impl_->items) {
                if (i.pid == pid) return i;
                if (i.pid == 0) unresolved.push_back(i.sender);
            }
        }
        bool resolved = false;
        for (const auto& sender : unresolved) {
            const unsigned found = impl_->pid_of(sender);
            if (found == 0) continue;
            resolved = true;
            std::lock_guard lock(impl_->mutex);
            // One connection may have registered several items, so every item from that sender
            // gets the id.
            for (auto& i : impl_->items)
                if (i.sender == sender) i.pid = found;
        }
        // Looks through the list again at once, before the deadline is tested, so an item resolved
        // by a slow lookup is still returned even if the time ran out meanwhile.
        if (resolved) continue;
        std::unique_lock lock(impl_->mutex);
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Wakes early on a new registration. The short limit also brings back senders whose lookup
        // failed, for which no notification would come.
        impl_->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
}

// Gives nullopt both for a failed call and for a value that is neither a string nor an object
// path. Object paths are accepted because menu() and click() read the item's "Menu" this way.
std::optional<std::string> StatusNotifierWatcher::item_property(const RegisteredItem& item, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(impl_->bus, item.bus_name.c_str(), item.object_path.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

// Lists the top level only, without descending into submenus. An empty result can also mean that
// the item has no menu path or that the call failed.
std::vector<MenuEntry> StatusNotifierWatcher::menu(const RegisteredItem& item) {
    std::vector<MenuEntry> out;
    auto path = item_property(item, "Menu");
    if (!path) return out;
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list requests all
    // properties.
    GVariant* r = g_dbus_connection_call_sync(impl_->bus, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                              "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                              G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              nullptr);
    if (!r) return out;
    // The reply is a revision followed by the root node; that node is id, properties and children,
    // so child 1 and then child 2 lead to the entries.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child is wrapped in a variant, which has to be opened before its fields can be
        // read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        const gchar* label = nullptr;
        // "&s" borrows the text from props, so it is copied into the entry before props is
        // released.
        if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
        gboolean enabled = TRUE;
        // An absent property leaves the entry's own default untouched.
        if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
        const gchar* type = nullptr;
        if (!(g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator")) out.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// True means the application answered the Event call, not that the entry's action has finished.
// entry_id is the id of an entry from menu().
bool StatusNotifierWatcher::click(const RegisteredItem& item, int entry_id) {
    auto path = item_property(item, "Menu");
    if (!path) return false;
    GVariant* r = g_dbus_connection_call_sync(
        impl_->bus, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

}  // namespace quorvy::test
