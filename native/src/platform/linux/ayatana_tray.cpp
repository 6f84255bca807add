// Tray on Linux: libayatana-appindicator3 (a StatusNotifier item, or an XEmbed status icon where
// only such a tray runs). The indicator reports no icon clicks, so "show" in the menu is the way to
// the settings window there.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/paths.h"
#include "platform/tray.h"
#include "util/os_error.h"

// Where no StatusNotifier host runs but an XEmbed tray does (trayer), the indicator falls back to
// a status icon. The library's own fallback renames the icon after it is realized, which re-creates
// its window and makes GDK print "gdk_window_thaw_toplevel_updates: assertion ... failed" on every
// start; ours makes the status icon once, from the indicator's icon file, and pops up its menu.
// GtkStatusIcon is deprecated API, kept by GTK 3 for exactly this kind of tray.
struct KeloTrayIndicator {
  AppIndicator parent;
};
struct KeloTrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(KeloTrayIndicator, kelo_tray_indicator, APP_INDICATOR_TYPE)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
static void kelo_tray_indicator_pop_up(GtkStatusIcon*, gpointer indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator))) {
    gtk_menu_popup_at_pointer(menu, nullptr);
  }
}

static void kelo_tray_indicator_pop_up_at(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
  kelo_tray_indicator_pop_up(icon, indicator);
}

static GtkStatusIcon* kelo_tray_indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(app_indicator_get_icon(indicator));
  g_signal_connect(icon, "activate", G_CALLBACK(kelo_tray_indicator_pop_up), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(kelo_tray_indicator_pop_up_at), indicator);
  return icon;
}

static void kelo_tray_indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

static void kelo_tray_indicator_class_init(KeloTrayIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = kelo_tray_indicator_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = kelo_tray_indicator_unfallback;
}

static void kelo_tray_indicator_init(KeloTrayIndicator*) {}

namespace kelo::platform {
namespace {

class GtkTrayEntry final : public TrayEntry {
 public:
  GtkTrayEntry(GtkWidget* widget, bool check, std::string id)
      : widget_(GTK_WIDGET(g_object_ref_sink(widget))), check_(check), id_(std::move(id)) {}
  ~GtkTrayEntry() override { g_object_unref(widget_); }

  util::Status set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
    return {};
  }
  util::Status set_checked(bool checked) override {
    if (!check_) return util::fail("tray entry is not a check item");
    // GTK activates a check item whose state changes; that is not a click.
    if (handler_ != 0) g_signal_handler_block(widget_, handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    if (handler_ != 0) g_signal_handler_unblock(widget_, handler_);
    return {};
  }

  GtkWidget* widget() const { return widget_; }
  const std::string& id() const { return id_; }
  void set_handler(gulong handler) { handler_ = handler; }

 private:
  GtkWidget* widget_;
  bool check_;
  std::string id_;
  gulong handler_ = 0;
};

// The icon as PNG in a file of its own: whatever stood under that name (a link included) is
// removed first, and the new file is created exclusively, so nothing is written through a link.
util::Status write_icon_file(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& rgba) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128);
  g_bytes_unref(bytes);
  gchar* png = nullptr;
  gsize png_size = 0;
  GError* error = nullptr;
  const gboolean encoded =
      gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return util::fail(reason);
  }
  std::unique_ptr<gchar, decltype(&g_free)> owned(png, &g_free);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::last_os_error_text());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(util::last_os_error_text());
  std::string_view left(png, png_size);
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = util::last_os_error_text();
      ::close(fd);
      return util::fail(reason);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return util::fail(util::last_os_error_text());
  return {};
}

class AyatanaTray final : public TrayBackend {
 public:
  ~AyatanaTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  util::Result<std::shared_ptr<TrayEntry>> create_item(const std::string& id,
                                                       const std::string& text) override {
    return keep(
        std::make_shared<GtkTrayEntry>(gtk_menu_item_new_with_label(text.c_str()), false, id));
  }

  util::Result<std::shared_ptr<TrayEntry>> create_check_item(const std::string& id,
                                                             const std::string& text,
                                                             bool checked) override {
    auto entry =
        std::make_shared<GtkTrayEntry>(gtk_check_menu_item_new_with_label(text.c_str()), true, id);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget()), checked);
    return keep(entry);
  }

  util::Result<std::shared_ptr<TrayEntry>> create_submenu(
      const std::string& text, const std::vector<std::shared_ptr<TrayEntry>>& items) override {
    auto entry =
        std::make_shared<GtkTrayEntry>(gtk_menu_item_new_with_label(text.c_str()), false, "");
    GtkWidget* submenu = gtk_menu_new();
    for (const auto& item : items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), static_cast<GtkTrayEntry&>(*item).widget());
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry->widget()), submenu);
    return keep(entry);
  }

  util::Status create_menu(const std::vector<std::shared_ptr<TrayEntry>>& entries) override {
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& entry : entries) {
      GtkWidget* widget =
          entry ? static_cast<GtkTrayEntry&>(*entry).widget() : gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);
    return {};
  }

  util::Status create_icon(const std::vector<std::uint8_t>& rgba, TrayMenuHandler on_menu,
                           TrayIconHandler) override {
    if (menu_ == nullptr) return util::fail("the tray menu does not exist");
    if (rgba.size() != 32 * 32 * 4) return util::fail("the tray icon must be 32x32 RGBA");
    // The indicator takes its icon from a file: write ours into a private folder.
    auto runtime = user_runtime_dir();
    if (!runtime) return util::fail("Failed to write the tray icon: " + runtime.error());
    const auto folder =
        *runtime / (std::string(kAppIdentifier) + "-tray-" + std::to_string(::geteuid()));
    if (auto ready = ensure_private_folder(folder); !ready) {
      return util::fail("Failed to write the tray icon: " + ready.error());
    }
    const auto icon_path = folder / "kelo-tray.png";
    if (auto written = write_icon_file(icon_path, rgba); !written) {
      return util::fail("Failed to write the tray icon: " + written.error());
    }
    on_menu_ = std::move(on_menu);
    for (const auto& entry : entries_) {
      if (entry->id().empty()) continue;
      gulong handler = g_signal_connect(entry->widget(), "activate",
                                        G_CALLBACK(&AyatanaTray::on_activate), this);
      entry->set_handler(handler);
    }
    // What app_indicator_new does, with our fallback.
    indicator_ = APP_INDICATOR(
        g_object_new(kelo_tray_indicator_get_type(), "id", std::string(kAppIdentifier).c_str(),
                     "category", "ApplicationStatus", "icon-name", icon_path.c_str(), nullptr));
    if (indicator_ == nullptr) return util::fail("Failed to create the tray icon");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  util::Result<std::shared_ptr<TrayEntry>> keep(std::shared_ptr<GtkTrayEntry> entry) {
    entries_.push_back(entry);
    return std::shared_ptr<TrayEntry>(std::move(entry));
  }

  static void on_activate(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    for (const auto& entry : self->entries_) {
      if (entry->widget() == widget && self->on_menu_) {
        self->on_menu_(entry->id());
        return;
      }
    }
  }

  std::vector<std::shared_ptr<GtkTrayEntry>> entries_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  TrayMenuHandler on_menu_;
};

}  // namespace

std::unique_ptr<TrayBackend> create_tray_backend() { return std::make_unique<AyatanaTray>(); }

}  // namespace kelo::platform
