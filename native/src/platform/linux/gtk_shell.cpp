// GTK 3 + WebKitGTK 4.1 backend of the desktop shell. Pages come from the program through a custom
// URI scheme; each window has its own script message handler, so an invocation always names the
// window that really sent it, and carries the origin of the address its view shows. A view never
// leaves the program's origin and never opens another window.
//
// Answers go back to the page as a script, like events, never as a script value made here: WebKit
// serialises a reply value in a script engine of its own, and a string made in any other engine
// (a context of ours) becomes an atom of WebKit's engine that ours later frees; the next message
// or the engine's teardown then frees it again and takes the process down.
#include "platform/shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's Status macro would shadow util::Status.
#undef Status

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/linux/gtk_window_frame.h"
#include "util/secret.h"

namespace kelo::platform {
namespace {

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool focus_on_show = true;
  bool transparent = false;
  bool shaped = false;  // its page reports the shape of its content
  // The content boxes its page last reported, for a window shaped to its content.
  std::optional<std::vector<gtk::ShapeBox>> shape;
  // Without a compositor a shaped window shows only what its page has painted.
  std::shared_ptr<gtk::PaintHold> hold;
  bool loaded = false;               // its page has finished loading
  bool prepare_when_loaded = false;  // asked to prepare before that
};

// Kelo's one GL view (the overlay) is 160 x 80. Where the GL driver is Mesa's software renderer,
// which starts a rasteriser thread per core, it rasterises on the drawing thread instead: set while
// this process makes its GL screen (GDK's GLX probe in gtk_init) and while the web process starts
// (it inherits the environment), and taken back at once, so no other child (a browser opened for a
// link) inherits it. A user's own setting wins.
class SoftwareGlOnDrawingThread {
 public:
  SoftwareGlOnDrawingThread() : set_(g_getenv(kVariable) == nullptr) {
    if (set_) g_setenv(kVariable, "0", TRUE);
  }
  ~SoftwareGlOnDrawingThread() {
    if (set_) g_unsetenv(kVariable);
  }
  SoftwareGlOnDrawingThread(const SoftwareGlOnDrawingThread&) = delete;
  SoftwareGlOnDrawingThread& operator=(const SoftwareGlOnDrawingThread&) = delete;

 private:
  static constexpr const char* kVariable = "LP_NUM_THREADS";
  bool set_;
};

// "scheme://host[:port]" of an address; "null" when it has no host.
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) != -1) {
      origin += ':';
      origin += std::to_string(g_uri_get_port(parsed));
    }
  }
  g_uri_unref(parsed);
  return origin;
}

// Both pages are small, static and local: a context that caches little and gives memory back
// soon keeps the tray program's idle footprint low.
WebKitWebContext* make_web_context(const std::filesystem::path& data_dir) {
  // WebKit's UI-side monitor of the system's memory wakes every few seconds for the life of the
  // program (a steady share of Kelo's idle CPU); the web and network processes keep the limits
  // below, which they check themselves.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // In MB; past a third of it a process drops its caches, past half it does so at once.
  webkit_memory_pressure_settings_set_memory_limit(pressure, 96);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process

  WebKitWebContext* context = nullptr;
  if (!data_dir.empty()) {
    const std::string base = data_dir.string();
    const std::string cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
  } else {
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  }
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

class GtkShell;

struct MessageTarget {
  GtkShell* shell;
  std::string label;
};

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {
    context_ = make_web_context(options_.web_data_dir);
    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), &GtkShell::on_scheme,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    own_origin_ = options_.scheme + "://localhost";
    if (options_.window_icon_rgba && options_.window_icon_rgba->size() == 32 * 32 * 4) {
      auto* bytes =
          g_bytes_new(options_.window_icon_rgba->data(), options_.window_icon_rgba->size());
      icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(icon_);
    }
    // A compositor that starts or stops changes whether a shaped window needs its shape.
    if (GdkScreen* screen = gdk_screen_get_default()) {
      g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkShell::on_composited_changed),
                       this);
    }
  }

  ~GtkShell() override {
    if (GdkScreen* screen = gdk_screen_get_default()) {
      g_signal_handlers_disconnect_by_data(screen, this);
    }
    for (auto& [label, entry] : windows_) {
      if (entry.hold) entry.hold->cancel();
      if (entry.window != nullptr) gtk_widget_destroy(entry.window);
    }
    if (icon_ != nullptr) g_object_unref(icon_);
    g_object_unref(context_);
  }

  util::Status create_window(const WindowSpec& spec) override {
    if (has_window(spec.label)) return util::fail("window " + spec.label + " exists");
    windows_.erase(spec.label);  // the entry of a destroyed window
    specs_.insert_or_assign(spec.label, spec);
    WindowEntry entry;
    entry.label = spec.label;
    entry.focus_on_show = spec.focus && spec.focusable;
    entry.transparent = spec.transparent;
    entry.shaped = !spec.shape_reporter.empty();
    entry.hold = std::make_shared<gtk::PaintHold>(spec.paint_wait, spec.prepare_wait);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return util::fail("Failed to create window " + spec.label);
    gtk_widget_set_name(window, spec.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
    if (spec.title) gtk_window_set_title(GTK_WINDOW(window), spec.title->c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = spec.min_size->first;
      hints.min_height = spec.min_size->second;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    if (!spec.focusable) {
      // Showing it must leave the focus in the application the user is dictating into.
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(window, visual);
      }
      gtk_widget_set_app_paintable(window, TRUE);
    }
    // Closing through the window manager hides: the program lives on in the tray.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : options_.page_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (!spec.shape_reporter.empty()) {
      WebKitUserScript* reporter =
          webkit_user_script_new(spec.shape_reporter.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, reporter);
      webkit_user_script_unref(reporter);
      webkit_user_content_manager_register_script_message_handler(content, "keloShape");
      g_signal_connect_data(
          content, "script-message-received::keloShape", G_CALLBACK(&GtkShell::on_shape),
          new MessageTarget{this, spec.label},
          [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
          GConnectFlags(0));
    }
    auto* target = new MessageTarget{this, spec.label};
    webkit_user_content_manager_register_script_message_handler(content, "kelo");
    g_signal_connect_data(
        content, "script-message-received::kelo", G_CALLBACK(&GtkShell::on_invoke), target,
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));

    // Every later window is related to the first, so all pages share one web process, started
    // between the first view's making and its first load.
    std::optional<SoftwareGlOnDrawingThread> web_process_start;
    if (first_view_ == nullptr) web_process_start.emplace();
    auto* view = WEBKIT_WEB_VIEW(
        first_view_ != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                              "user-content-manager", content, nullptr)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    if (first_view_ == nullptr) first_view_ = view;
    auto* load_target = new MessageTarget{this, spec.label};
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), load_target,
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));
    g_signal_connect_data(
        view, "load-failed", G_CALLBACK(&GtkShell::on_load_failed),
        new MessageTarget{this, spec.label},
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy),
        new MessageTarget{this, spec.label},
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));
    g_signal_connect_data(
        view, "create", G_CALLBACK(&GtkShell::on_create), new MessageTarget{this, spec.label},
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    // The settings page draws on its own opaque frame, where the CPU path is enough and saves a GL
    // context; a page that must be see-through between its states goes through GL.
    webkit_settings_set_hardware_acceleration_policy(
        settings, spec.gpu_rendering ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    if (spec.title) {
      // A titled window is named by its page once the page names itself (in the interface
      // language); an untitled page keeps the title it was made with.
      g_signal_connect(view, "notify::title",
                       G_CALLBACK(+[](WebKitWebView* source, GParamSpec*, gpointer toplevel) {
                         const char* title = webkit_web_view_get_title(source);
                         if (title != nullptr && *title != '\0') {
                           gtk_window_set_title(GTK_WINDOW(toplevel), title);
                         }
                       }),
                       window);
    }
    if (spec.resize_edge > 0 && spec.resizable && !spec.decorations) {
      gtk::add_with_resize_edges(window, GTK_WIDGET(view), spec.resize_edge);
    } else {
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    }
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window);
    std::string uri = options_.scheme + "://localhost/" + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    web_process_start.reset();

    entry.window = window;
    entry.view = view;
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroyed), this);
    windows_.emplace(spec.label, entry);
    if (spec.visible) show_window(spec.label);
    return {};
  }

  bool has_window(const std::string& label) const override { return find(label) != nullptr; }

  void show_window(const std::string& label) override {
    if (auto* entry = find(label)) map_window(*entry, false);
  }
  void hide_window(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return;
    entry->hold->cancel();
    gtk_widget_hide(entry->window);
  }
  void prepare_window(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr || gtk_widget_get_visible(entry->window) || !held_until_painted(*entry)) {
      return;
    }
    // A page still loading paints nothing yet: prepared once it has loaded.
    if (!entry->loaded) {
      entry->prepare_when_loaded = true;
      return;
    }
    map_window(*entry, true);
  }
  void focus_window(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr || !entry->focus_on_show) return;
    // Shown on another virtual desktop, it would stay there (or take the user along): it comes to
    // the user's desktop instead.
    gtk::move_to_current_desktop(entry->window);
    // A request from another launch carries no user timestamp; the server time lets the window
    // manager honour it.
    guint32 stamp = GDK_CURRENT_TIME;
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window);
        gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
      stamp = gdk_x11_get_server_time(gdk);
    }
    gtk_window_present_with_time(GTK_WINDOW(entry->window), stamp);
  }
  void unminimize_window(const std::string& label) override {
    if (auto* entry = find(label)) gtk_window_deiconify(GTK_WINDOW(entry->window));
  }
  void minimize_window(const std::string& label) override {
    if (auto* entry = find(label)) gtk_window_iconify(GTK_WINDOW(entry->window));
  }
  void destroy_window(const std::string& label) override {
    if (auto* entry = find(label)) gtk_widget_destroy(entry->window);
  }
  bool window_visible(const std::string& label) const override {
    auto* entry = find(label);
    return entry != nullptr && gtk_widget_get_visible(entry->window);
  }

  void close_window(const std::string& label) override {
    defer_to_ui([this, label] { destroy_window(label); });
  }

  util::Status recreate_window(const std::string& label) override {
    if (has_window(label)) return {};
    auto spec = specs_.find(label);
    if (spec == specs_.end()) return util::fail("no window " + label + " was ever created");
    WindowSpec hidden = spec->second;
    hidden.visible = false;
    return create_window(hidden);
  }

  bool begin_window_drag(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return false;
    GdkWindow* gdk = gtk_widget_get_window(entry->window);
    if (gdk == nullptr) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return false;
    // Asks the server, so a release that the loop has not yet seen still counts as released.
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk_screen_get_root_window(gdk_window_get_screen(gdk)), pointer,
                                   nullptr, nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return false;
    gint root_x = 0, root_y = 0;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    guint32 stamp = gtk_get_current_event_time();
    if (stamp == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
    gtk_window_begin_move_drag(GTK_WINDOW(entry->window), 1, root_x, root_y, stamp);
    return true;
  }

  void set_window_position(const std::string& label, double x, double y) override {
    if (auto* entry = find(label)) {
      gtk_window_move(GTK_WINDOW(entry->window), static_cast<int>(x), static_cast<int>(y));
    }
  }
  void set_always_on_top(const std::string& label, bool on_top) override {
    if (auto* entry = find(label)) gtk_window_set_keep_above(GTK_WINDOW(entry->window), on_top);
  }
  void raise_window_topmost(const std::string& label) override {
    auto* entry = find(label);
    if (entry == nullptr) return;
    // A window made unable to take the focus is mapped and raised without activation.
    gtk_window_set_keep_above(GTK_WINDOW(entry->window), TRUE);
    map_window(*entry, false);
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window)) gdk_window_raise(gdk);
  }
  std::optional<MonitorGeometry> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // The monitor holding the point 0,0, as the desktop's primary one; RandR's primary otherwise.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    if (area.width <= 0 || area.height <= 0 || scale <= 0) return std::nullopt;
    // GDK reports logical sizes; the physical size is what the monitor has.
    return MonitorGeometry{area.width * scale, area.height * scale, static_cast<double>(scale)};
  }

  void post_to_ui(std::function<void()> fn) override {
    if (!open_->load()) return;
    // On the loop's own thread, at once. From any other thread always through the loop: the context
    // may have no owner (before the loop runs, or after it ended) and GLib would then run the
    // callback on the calling thread.
    if (g_main_context_is_owner(g_main_context_default())) {
      fn();
      return;
    }
    defer_to_ui(std::move(fn));
  }

  // Any thread: runs fn on a later turn of the UI loop, never at once.
  void defer_to_ui(std::function<void()> fn) {
    if (!open_->load()) return;
    struct Posted {
      std::shared_ptr<std::atomic<bool>> open;
      std::function<void()> fn;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* posted = static_cast<Posted*>(data);
          if (posted->open->load()) posted->fn();
          return G_SOURCE_REMOVE;
        },
        new Posted{open_, std::move(fn)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  void emit_to_pages(const std::string& event, const std::string& payload_json) override {
    std::string script = "window.__keloDeliverEvent && window.__keloDeliverEvent(" +
                         nlohmann::json(event).dump() + ", " + payload_json + ");";
    post_to_ui([this, script = std::move(script)] {
      for (auto& [label, entry] : windows_) {
        if (entry.view == nullptr) continue;  // destroyed
        webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  int run(std::function<void()> on_ready) override {
    auto quit_on_signal = [](gpointer data) -> gboolean {
      static_cast<GtkShell*>(data)->request_exit(0);
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit_on_signal, this);
    g_unix_signal_add(SIGTERM, quit_on_signal, this);
    post_to_ui(std::move(on_ready));
    gtk_main();
    // Whatever is still queued, or posted from now on, never runs.
    open_->store(false);
    return exit_code_.load();
  }

  void request_exit(int code) override {
    exit_code_.store(code);
    post_to_ui([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  bool has_default_icon() const override { return icon_ != nullptr; }

 private:
  // Without a compositor a window shaped to its content shows only what its page has painted.
  static bool held_until_painted(const WindowEntry& entry) {
    return entry.shaped && !gdk_screen_is_composited(gtk_widget_get_screen(entry.window));
  }

  // Maps the window (for a paint alone when `prepare_only`), held until painted where it must be.
  void map_window(WindowEntry& entry, bool prepare_only) {
    if (!held_until_painted(entry)) {
      gtk_widget_show(entry.window);
      return;
    }
    entry.hold->map(entry.window, entry.view, entry.shape, prepare_only,
                    [this, label = entry.label] {
                      if (WindowEntry* waited = find(label)) {
                        waited->hold->release(waited->window, waited->shape);
                      }
                    });
  }

  // Tells a transparent window's page whether the desktop draws the window opaque (no compositor):
  // its root element then carries the class "opaque-window".
  static void mark_opacity(const WindowEntry& entry) {
    if (!entry.transparent || entry.view == nullptr) return;
    const bool opaque = !gdk_screen_is_composited(gtk_widget_get_screen(entry.window));
    const std::string script =
        std::string("document.documentElement.classList.toggle('opaque-window', ") +
        (opaque ? "true" : "false") + ");";
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  WindowEntry* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() || it->second.window == nullptr ? nullptr : &it->second;
  }
  const WindowEntry* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() || it->second.window == nullptr ? nullptr : &it->second;
  }

  static void on_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    for (auto& [label, entry] : self->windows_) {
      if (entry.window == widget) {
        entry.hold->cancel();
        if (entry.view == self->first_view_) self->first_view_ = nullptr;
        entry.window = nullptr;
        entry.view = nullptr;
      }
    }
    // A later window relates to any view still alive (its web process lives on with it).
    if (self->first_view_ == nullptr) {
      for (auto& [label, entry] : self->windows_) {
        if (entry.view != nullptr) {
          self->first_view_ = entry.view;
          break;
        }
      }
    }
  }

  static void on_shape(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    WindowEntry* entry = target->shell->find(target->label);
    JSCValue* value = result != nullptr ? webkit_javascript_result_get_js_value(result) : nullptr;
    if (entry == nullptr || value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto report = gtk::parse_shape_report(text != nullptr ? text : "");
    g_free(text);
    if (!report) return;
    entry->shape = std::move(report->boxes);
    if (entry->hold->waiting()) {
      if (report->painted == entry->hold->request()) {
        entry->hold->release(entry->window, entry->shape);
      }
      return;
    }
    gtk::apply_content_shape(entry->window, *entry->shape);
  }

  static void on_composited_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    for (auto& [label, entry] : self->windows_) {
      if (entry.window == nullptr) continue;
      mark_opacity(entry);
      // A compositor shows a window as its page draws it: nothing to wait for.
      entry.hold->release(entry.window, entry.shape);
      if (entry.shape) gtk::apply_content_shape(entry.window, *entry.shape);
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (WindowEntry* entry = target->shell->find(target->label)) {
      entry->loaded = true;
      mark_opacity(*entry);
      if (std::exchange(entry->prepare_when_loaded, false)) {
        target->shell->prepare_window(target->label);
      }
    }
    if (target->shell->options_.on_page_loaded) {
      target->shell->options_.on_page_loaded(target->label, true, "");
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (target->shell->options_.on_page_loaded) {
      std::string detail = std::string(uri != nullptr ? uri : "") + ": " +
                           (error != nullptr && error->message != nullptr ? error->message : "");
      target->shell->options_.on_page_loaded(target->label, false, detail);
    }
    return FALSE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse page = self->options_.pages(path != nullptr ? path : "/");
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    webkit_uri_scheme_response_set_content_type(response, page.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the program's own pages are shown: a link, a script, a dropped file or a redirect that
  // leads elsewhere is refused, and so is every new window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    GtkShell* self = target->shell;
    bool refuse = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      refuse = true;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      refuse = origin_of(webkit_uri_request_get_uri(request)) != self->own_origin_;
    } else {
      return FALSE;
    }
    if (!refuse) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (self->options_.on_navigation_refused) self->options_.on_navigation_refused(target->label);
    return TRUE;
  }

  // window.open and its kind ask for a view of their own here: none is ever made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (target->shell->options_.on_navigation_refused) {
      target->shell->options_.on_navigation_refused(target->label);
    }
    return nullptr;
  }

  // The message is {"cmd": name, "id": text, "args": object} or, for raw bytes, {"cmd": name,
  // "id": text, "bytes": true}. Its text may carry an API key: it is wiped once read, and never
  // logged. The id alone is taken from a message that is otherwise invalid, so it can be answered.
  struct Message {
    std::string id;
    std::optional<PageInvocation> invocation;
  };
  static constexpr std::size_t kMaxCallIdLength = 64;

  static Message read_message(JSCValue* value) {
    Message read;
    if (value == nullptr || !jsc_value_is_string(value)) return read;
    char* text = jsc_value_to_string(value);
    if (text == nullptr) return read;
    auto message = nlohmann::json::parse(text, nullptr, false);
    util::secure_zero(text, std::strlen(text));
    g_free(text);
    if (!message.is_object()) return read;
    if (auto id = message.find("id");
        id != message.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
        id->get_ref<const std::string&>().size() <= kMaxCallIdLength) {
      read.id = id->get_ref<const std::string&>();
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return read;
    PageInvocation invocation;
    invocation.command = std::move(cmd->get_ref<std::string&>());
    if (auto bytes = message.find("bytes"); bytes != message.end() && *bytes == true) {
      invocation.bytes_payload = true;
    } else if (auto args = message.find("args"); args != message.end()) {
      invocation.args = std::move(*args);
    } else {
      invocation.args = nlohmann::json::object();
    }
    read.invocation = std::move(invocation);
    return read;
  }

  // The script that settles one call in its page; every text goes in as a JSON string literal
  // (bytes that are not UTF-8 replaced), so no answer can break out of it.
  static std::string settle_script(const std::string& id, bool ok, const std::string& text) {
    const auto literal = [](const std::string& value) {
      return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "window.__keloSettle && window.__keloSettle(" + literal(id) + ", " +
           (ok ? "true" : "false") + ", " + literal(text) + ");";
  }

  static void on_invoke(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    GtkShell* self = target->shell;
    Message message =
        read_message(result != nullptr ? webkit_javascript_result_get_js_value(result) : nullptr);
    if (message.id.empty()) return;  // nothing in the page waits for an answer it cannot name
    auto answered = std::make_shared<std::atomic<bool>>(false);
    InvokeReply answer = [self, label = target->label, id = message.id, answered](
                             bool ok, std::string text) {
      if (answered->exchange(true)) return;
      self->post_to_ui([self, label, script = settle_script(id, ok, text)] {
        // A window closed meanwhile has no page left to answer; one made again since has a page
        // whose ids differ, so the answer settles nothing there.
        if (const WindowEntry* entry = self->find(label); entry != nullptr && entry->view) {
          webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      });
    };
    if (!message.invocation) {
      answer(false, "invalid IPC message");
      return;
    }
    PageInvocation& invocation = *message.invocation;
    invocation.window = target->label;
    const WindowEntry* entry = self->find(target->label);
    invocation.origin =
        origin_of(entry != nullptr ? webkit_web_view_get_uri(entry->view) : nullptr);
    if (self->options_.invoke) {
      self->options_.invoke(std::move(invocation), std::move(answer));
    } else {
      answer(false, "Command " + invocation.command + " not found");
    }
  }

  ShellOptions options_;
  std::string own_origin_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // owned by its window
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, WindowEntry> windows_;
  std::map<std::string, WindowSpec> specs_;  // as each window was first created
  std::atomic<int> exit_code_{0};
  // True until the event loop has ended.
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

util::Result<std::unique_ptr<DesktopShell>> create_desktop_shell(RawArgs args,
                                                                 ShellOptions options) {
  // The launch arguments are Kelo's own; GTK sees only the program name.
  int argc = *args.argc > 0 ? 1 : 0;
  char* argv_storage[2] = {argc > 0 ? (*args.argv)[0] : nullptr, nullptr};
  char** argv = argv_storage;
  GError* error = nullptr;
  // The overlay shows its frames through GDK's GL, whose GLX probe here makes the GL screen.
  std::optional<SoftwareGlOnDrawingThread> gl_probe(std::in_place);
  const gboolean initialised = gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error);
  gl_probe.reset();
  if (!initialised) {
    std::string reason = error != nullptr && error->message != nullptr
                             ? error->message
                             : "failed to initialize GTK (no display?)";
    if (error != nullptr) g_error_free(error);
    return util::fail(reason);
  }
  return std::unique_ptr<DesktopShell>(new GtkShell(std::move(options)));
}

}  // namespace kelo::platform
