// A desktop's tray for black-box tests: a private session bus (a dbus-daemon of the test's own, no
// activatable services) and, on it, a StatusNotifierWatcher that records the tray items registering
// with it and drives their menus the way a panel does: the item's "Menu" property, then
// com.canonical.dbusmenu's GetLayout, AboutToShow and an Event "clicked" on the chosen entry.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kelo::testing {

// dbus-daemon on a socket in a private folder; stopped with the object.
class PrivateSessionBus {
 public:
  // Writes a bus configuration, starts the daemon with it and returns only once the socket exists,
  // so a client can connect to address() as soon as construction ends.
  PrivateSessionBus() {
    const std::filesystem::path socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    const std::filesystem::path config = dir_ / "session.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started and reads it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>"
        << address_
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // With --nofork the daemon stays the process that ChildProcess started instead of detaching
    // into one it doesn't know.
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});
    // The daemon creates the socket file when it begins to listen, so the file's appearance is the
    // sign that it is up; after 10 seconds without it the constructor throws.
    if (!eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
      throw std::runtime_error("dbus-daemon did not come up");
    }
  }

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  // Declared after dir_, so it is destroyed first, while the folder with the socket and
  // configuration still exists.
  std::unique_ptr<ChildProcess> daemon_;
};

// Where an item can be reached on the bus: bus_name is either the caller's unique name or the name
// it registered, as on_method decides.
struct TrayItem {
  std::string bus_name;
  std::string object_path;
};

struct TrayMenuEntry {
  // The number the item gave this entry in its layout; click() sends it back in the Event call.
  int id = 0;
  std::string label;  // empty for separators and the root
  std::vector<TrayMenuEntry> children;
};

// A thread of its own runs the GLib loop that answers registrations and property reads, while
// menu() and click() make blocking calls on the same connection from the test's thread. mutex_
// guards items_ and the start-up result, the data both threads touch while the loop runs.
class StatusNotifierHost {
 public:
  explicit StatusNotifierHost(std::string bus_address) : address_(std::move(bus_address)) {
    // Started in the body rather than the initialiser list, because serve() uses members declared
    // after thread_, which must be constructed by then.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return ready_ || !failure_.empty(); });
    if (!failure_.empty()) {
      lock.unlock();
      // A throwing constructor gets no destructor call, and destroying a joinable std::thread ends
      // the program, so the thread is joined here first.
      thread_.join();
      throw std::runtime_error(failure_);
    }
  }

  ~StatusNotifierHost() {
    if (context_ != nullptr) {
      // The quit is queued on the serving thread's context, not called directly. That thread has
      // owned the context since it was pushed, so even if the loop has not begun to run, the
      // request waits and is handled inside it; a direct quit before g_main_loop_run would be
      // lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (thread_.joinable()) thread_.join();
  }

  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The items registered so far, in order.
  std::vector<TrayItem> items() {
    // Returns a copy made under the lock, since the serving thread may append while the test looks
    // at the list.
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Items registered from now on are listed alone (a test that starts another Kelo).
  void forget_items() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

  // The item's whole menu (the root entry, id 0); an error text on failure.
  std::optional<TrayMenuEntry> menu(const TrayItem& item, std::string& error) {
    auto path = menu_path(item, error);
    if (!path) return std::nullopt;
    // Parent 0 with depth -1 asks for the entire tree, and the empty name list asks for all
    // properties. The reply holds a revision number and then the root node, hence child 1 below.
    GVariant* reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                           G_VARIANT_TYPE("(u(ia{sv}av))"), error);
    if (reply == nullptr) return std::nullopt;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    TrayMenuEntry root = read_entry(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root;
  }

  // What a panel does when the user opens the menu and clicks the entry labelled `label`.
  bool click(const TrayItem& item, const std::string& label, std::string& error) {
    auto root = menu(item, error);
    if (!root) return false;
    // The entry points into root, so root must stay alive until the Event call has used its id.
    const TrayMenuEntry* entry = find(*root, label);
    if (entry == nullptr) {
      error = "no menu entry labelled \"" + label + "\"";
      return false;
    }
    auto path = menu_path(item, error);
    if (!path) return false;
    // The answer's content is not used; only a failed call stops the click.
    if (GVariant* shown = call(item.bus_name, *path, "com.canonical.dbusmenu", "AboutToShow",
                               g_variant_new("(i)", 0), nullptr, error)) {
      g_variant_unref(shown);
    } else {
      return false;
    }
    // The arguments are the entry's id, the event name, a placeholder value as event data and a
    // timestamp of 0.
    GVariant* clicked = call(
        item.bus_name, *path, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0U), nullptr, error);
    if (clicked == nullptr) return false;
    g_variant_unref(clicked);
    return true;
  }

  static const TrayMenuEntry* find(const TrayMenuEntry& entry, const std::string& label) {
    // Depth first, the entry before its children, so the first of several equal labels wins. The
    // match is exact, and an empty label would match the root or a separator.
    if (entry.label == label) return &entry;
    for (const auto& child : entry.children) {
      if (const TrayMenuEntry* hit = find(child, label)) return hit;
    }
    return nullptr;
  }

 private:
  static constexpr const char* kWatcherXml =
      "<node>"
      "  <interface name='org.kde.StatusNotifierWatcher'>"
      "    <method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
      "direction='in'/></method>"
      "    <method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
      "direction='in'/></method>"
      "    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "    <property name='ProtocolVersion' type='i' access='read'/>"
      "    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "    <signal name='StatusNotifierHostRegistered'/>"
      "  </interface>"
      "</node>";

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls for an exported object to the context that was the thread's default at
    // registration, so this must come before connect(); otherwise on_method and on_property would
    // not run in this loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    std::string failure = connect();
    {
      // Publishing under the lock also makes connection_, context_ and loop_, written earlier
      // without it, visible to the constructor's thread once its wait ends.
      std::lock_guard lock(mutex_);
      failure_ = failure;
      ready_ = failure.empty();
    }
    started_.notify_all();
    if (failure.empty()) g_main_loop_run(loop_);
    // Reached after the loop quits or after a failed connect(), which may have stopped at any
    // step, so each resource is checked before it is released.
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Returns an empty string on success, otherwise the reason, which the constructor throws.
  std::string connect() {
    GError* error = nullptr;
    // A bus address needs both flags: one for the client side of the authentication, the other for
    // the Hello exchange that gives the connection its unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return take(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (node == nullptr) return take(error);
    // No setter is given because the interface declares its properties read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierHost::on_method, &StatusNotifierHost::on_property, nullptr, {}};
    // The object is exported before the name is requested, so an item that sees the name appear
    // can register at once. Passing this as user data lets the static handlers find the host.
    registration_ = g_dbus_connection_register_object(
        connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return take(error);
    // Flag 4 means do not queue: if another connection has the name, the reply says so instead of
    // placing this one in line. Outcome 1 means this connection is now the primary owner.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4U),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned == nullptr) return take(error);
    guint32 outcome = 0;
    g_variant_get(owned, "(u)", &outcome);
    g_variant_unref(owned);
    if (outcome != 1) return "the watcher name is owned already";
    return {};
  }

  // Copies the message and frees the error, so the caller must not use it afterwards.
  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown D-Bus error";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                        const gchar*, const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    const gchar* service = nullptr;
    // The & form borrows the string from parameters, so it is not freed here and is copied into
    // the item below.
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // A path names an object of the caller; a bus name its object at the usual path.
      TrayItem item =
          service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      // For example, sender :1.7 registering "/Tray" becomes {":1.7", "/Tray"} and is announced as
      // ":1.7/Tray", while "org.example.App" is announced as "org.example.App/StatusNotifierItem".
      const std::string announced = item.bus_name + item.object_path;
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", announced.c_str()), nullptr);
    }
    // Every call gets an empty reply, including RegisterStatusNotifierHost, which changes nothing
    // here; without one the caller would wait until its time-out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    // Answering true tells items that a panel is there to show them.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The only other property declared in kWatcherXml is the list of registered items, so it needs
    // no name check.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) {
      g_variant_builder_add(&names, "s", (item.bus_name + item.object_path).c_str());
    }
    return g_variant_builder_end(&names);
  }

  std::optional<std::string> menu_path(const TrayItem& item, std::string& error) {
    GVariant* reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                           G_VARIANT_TYPE("(v)"), error);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    // Unpacks the variant into a new reference, which is released separately from the reply.
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> path;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      path = g_variant_get_string(value, nullptr);
    } else {
      error = "the item's Menu property is not an object path";
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  // Blocks for up to 10 seconds. The caller must unref a non-null reply; on null, error holds the
  // method name and the reason. A null reply_type accepts a reply of any type, otherwise a
  // mismatch counts as a failure.
  GVariant* call(const std::string& bus_name, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const GVariantType* reply_type,
                 std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, bus_name.c_str(), path.c_str(),
                                                  interface, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (reply == nullptr) error = std::string(method) + ": " + take(failure);
    return reply;
  }

  // One (ia{sv}av) layout node.
  static TrayMenuEntry read_entry(GVariant* node) {
    TrayMenuEntry entry;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The @ forms hand out new references to the property dictionary and the child array, released
    // at the end.
    g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
    const gchar* label = nullptr;
    // A missing label, or one that is not a string, leaves the entry's label empty.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
      // Each child arrives wrapped in a variant, so it is unwrapped before the recursive call,
      // which expects the bare node.
      GVariant* child = g_variant_get_variant(boxed);
      entry.children.push_back(read_entry(child));
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return entry;
  }

  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Zero means no object is exported; GDBus never gives 0 as a valid registration id.
  guint registration_ = 0;
  std::mutex mutex_;
  std::condition_variable started_;
  bool ready_ = false;
  std::string failure_;
  std::vector<TrayItem> items_;
};

}  // namespace kelo::testing
