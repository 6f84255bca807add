/*
 * Builds the tray menu and carries its clicks to the settings window, the stored settings or the
 * exit. A click on a mode moves the check marks, then a runtime task stores the mode and emits
 * "settings-changed"; the listener of that event posts a refresh to the UI thread, which reloads
 * the settings and rewrites marks and texts. The stored settings therefore have the last word over
 * what a click showed. The tray must be built before its listener is registered, because the
 * refresh dereferences it.
 */
#include "app/tray.h"

#include <map>

#include "settings/settings_store.h"

namespace kelo::app {

// The table is built once, on the first call, and its keys are views of string literals, so they
// stay valid for the life of the program. A caller gets its own copy of the labels.
TrayLabels tray_labels(std::string_view code) {
  static const std::map<std::string_view, TrayLabels> table = {
      {"ru",
       {"Открыть настройки", "Способ распознавания", "Облачный ИИ",
        "Локальный ИИ (Whisper / Parakeet)", "Выход"}},
      {"de",
       {"Einstellungen öffnen", "Erkennungsmodus", "Cloud-KI", "Lokale KI (Whisper / Parakeet)",
        "Beenden"}},
      {"es",
       {"Abrir ajustes", "Modo de reconocimiento", "IA en la nube", "IA local (Whisper / Parakeet)",
        "Salir"}},
      {"fr",
       {"Ouvrir les paramètres", "Mode de reconnaissance", "IA cloud",
        "IA locale (Whisper / Parakeet)", "Quitter"}},
      {"it",
       {"Apri impostazioni", "Modalità di riconoscimento", "IA cloud",
        "IA locale (Whisper / Parakeet)", "Esci"}},
      {"zh", {"打开设置", "识别模式", "云端 AI", "本地 AI (Whisper / Parakeet)", "退出"}},
      {"pt",
       {"Abrir configurações", "Modo de reconhecimento", "IA na nuvem",
        "IA local (Whisper / Parakeet)", "Sair"}},
      {"tr", {"Ayarları aç", "Tanıma modu", "Bulut AI", "Yerel AI (Whisper / Parakeet)", "Çıkış"}},
  };
  if (auto it = table.find(code); it != table.end()) return it->second;
  return {"Open settings", "Recognition mode", "Cloud AI", "Local AI (Whisper / Parakeet)", "Quit"};
}

SettingsAccess default_settings_access() {
  return {[] { return settings::load_settings(); },
          [](const settings::Settings& s) { return settings::save_settings(s); },
          [](const std::function<bool(settings::Settings&)>& change) {
            return settings::update_settings(change);
          }};
}

util::Result<std::shared_ptr<Tray>> Tray::build(
    core::AppHandle& app, platform::DesktopShell& shell, platform::TrayBackend& backend,
    const settings::Settings& settings, const std::optional<std::vector<std::uint8_t>>& icon_rgba,
    SettingsAccess access) {
  std::shared_ptr<Tray> tray(new Tray(app, shell, std::move(access)));
  const TrayLabels labels = tray_labels(settings.ui_language);
  // Any stored value other than "cloud" counts as local, so exactly one of the two marks starts
  // checked.
  const bool cloud = settings.transcription_mode == "cloud";

  auto show = backend.create_item("show", labels.open_settings);
  if (!show) return util::fail(show.error());
  auto cloud_item = backend.create_check_item("tray_mode_cloud", labels.cloud_ai, cloud);
  if (!cloud_item) return util::fail(cloud_item.error());
  auto local_item = backend.create_check_item("tray_mode_local", labels.local_ai, !cloud);
  if (!local_item) return util::fail(local_item.error());
  auto submenu = backend.create_submenu(labels.recognition_mode, {*cloud_item, *local_item});
  if (!submenu) return util::fail(submenu.error());
  auto quit = backend.create_item("quit", labels.quit);
  if (!quit) return util::fail(quit.error());
  if (auto menu = backend.create_menu({*show, nullptr, *submenu, nullptr, *quit}); !menu) {
    return util::fail(menu.error());
  }
  // The entries are stored only after every creation above has succeeded. The other methods
  // dereference them without a check, so a tray that leaves here must have all five.
  tray->show_ = *show;
  tray->submenu_ = *submenu;
  tray->cloud_ = *cloud_item;
  tray->local_ = *local_item;
  tray->quit_ = *quit;

  if (icon_rgba) {
    // The callbacks hold a weak reference, so they do not keep the tray alive, and an event that
    // arrives after it is gone does nothing.
    std::weak_ptr<Tray> weak = tray;
    auto icon = backend.create_icon(
        *icon_rgba,
        [weak](const std::string& id) {
          if (auto self = weak.lock()) self->on_tray_menu_event(id);
        },
        [weak](const platform::TrayIconEvent& event) {
          if (auto self = weak.lock()) self->on_tray_icon_event(event);
        });
    if (!icon) return util::fail(icon.error());
  }
  return tray;
}

void Tray::show_main() {
  // A settings window closed by its own button is made again.
  if (!shell_.has_window("main") && !shell_.recreate_window("main")) return;
  shell_.show_window("main");
  shell_.focus_window("main");
}

void Tray::set_marks(bool cloud) {
  (void)cloud_->set_checked(cloud);
  (void)local_->set_checked(!cloud);
}

void Tray::on_tray_menu_event(const std::string& id) {
  if (id == "tray_mode_cloud" || id == "tray_mode_local") {
    const bool cloud = id == "tray_mode_cloud";
    set_marks(cloud);  // at once, before anything is stored
    // The task captures its own copy of the settings access and a reference to the application,
    // not the tray, so it can outlast the tray but not the application.
    auto job = app_.runtime().spawn("Tray mode", [&app = app_, access = access_, cloud] {
      apply_tray_mode(app, access, cloud ? "cloud" : "local");
    });
    (void)job;
  } else if (id == "show") {
    show_main();
  } else if (id == "quit") {
    shell_.request_exit(0);
  }
}

void Tray::on_tray_icon_event(const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEventKind::Click &&
      event.button == platform::TrayMouseButton::Left) {
    show_main();
  }
}

// Loads the settings afresh, since the event carries no mode or language. When the load fails,
// marks and texts stay as they are. Nothing is emitted here, so a refresh cannot set off another.
void Tray::refresh_tray_on_settings_changed() {
  auto settings = access_.load();
  if (!settings) return;
  set_marks(settings->transcription_mode == "cloud");
  const TrayLabels labels = tray_labels(settings->ui_language);
  (void)show_->set_text(labels.open_settings);
  (void)submenu_->set_text(labels.recognition_mode);
  (void)cloud_->set_text(labels.cloud_ai);
  (void)local_->set_text(labels.local_ai);
  (void)quit_->set_text(labels.quit);
}

void listen_settings_changed(core::AppHandle& app, platform::DesktopShell& shell,
                             std::shared_ptr<Tray> tray) {
  // The listener's shared reference keeps the tray alive; the shell is held by plain reference and
  // must outlive the listener.
  app.events().listen("settings-changed", [&shell, tray](const nlohmann::json&) {
    shell.post_to_ui([tray] { tray->refresh_tray_on_settings_changed(); });
  });
}

void apply_tray_mode(core::AppHandle& app, const SettingsAccess& access, const std::string& mode) {
  bool loaded = false;
  (void)access.update([&](settings::Settings& settings) {
    // This callback having run is the only sign that the load succeeded, since the result of the
    // update is dropped.
    loaded = true;
    settings.transcription_mode = mode;
    return true;
  });
  // Nothing loaded: nothing stored, nothing emitted. A failed write still emits, so the listener
  // puts the marks back to the stored mode.
  if (loaded) app.emit("settings-changed", nullptr);
}

}  // namespace kelo::app
