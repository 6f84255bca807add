#include "app/setup.h"

#include <filesystem>
#include <system_error>

#include "app/app_state.h"
#include "app/autostart.h"
#include "app/tray.h"
#include "diagnostics/logger.h"
#include "dictation/session/warm_up.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/keyboard_simulator.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/whisper/whisper_supervision.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "platform/paths.h"
#include "settings/settings_store.h"

namespace kelo::app {
namespace {

void log_step(const std::string& message) { diagnostics::log_info("Startup", message); }

// Step 10: the job is not awaited; the engine decides whether a server must run.
void start_engine_warm_up(core::AppHandle& app, const settings::Settings& settings) {
  auto copy = std::make_shared<settings::Settings>(settings::clone_settings(settings));
  if (settings.local_engine == "whisper") {
    (void)app.runtime().spawn_blocking("Whisper warm-up", [&app, copy] {
      engines::sync_whisper_server_with_settings(app, *copy);
    });
    log_step("Whisper warm-up started");
  } else if (settings.local_engine == "parakeet") {
    (void)app.runtime().spawn_blocking("Parakeet warm-up", [&app, copy] {
      engines::sync_parakeet_server_with_settings(app, *copy);
    });
    log_step("Parakeet warm-up started");
  } else {
    log_step("No warm-up for local engine \"" + settings.local_engine + "\"");
  }
}

}  // namespace

bool start_hidden(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--autostart" || arg == "--minimized" || arg == "--silent") return true;
  }
  return false;
}

util::Status setup_app(core::AppHandle& app, platform::DesktopShell& shell,
                       const SetupInputs& inputs) {
  // 1. Logger: without a local data folder Kelo runs without a log file.
  if (auto data = platform::app_local_data_dir()) {
    const auto log_folder = *data / "logs";
    std::error_code ec;
    std::filesystem::create_directories(log_folder, ec);
    diagnostics::init_logger(log_folder);
    diagnostics::log_info("App", "Kelo diagnostics logging initialized");
  }

  // 2. Settings: a load failure runs this start on the defaults (nothing is written).
  auto loaded = settings::load_settings();
  if (loaded) {
    log_step("Settings loaded");
  } else {
    diagnostics::log_error("Settings",
                           "Could not load startup settings; using defaults: " + loaded.error());
  }
  const settings::Settings settings =
      loaded ? std::move(loaded.value()) : settings::default_settings();

  // 3. Hotkey. The hook service exists from here on, with the ledger that every sender of
  // synthetic keys shares with it; an invalid configured hotkey leaves Alt+V installed.
  auto ledger = std::make_shared<platform::InjectionLedger>();
  app.manage<platform::InjectionLedger>(ledger);
  auto hook = inputs.hook ? inputs.hook
                          : std::make_shared<dictation::KeyboardHook>(
                                platform::create_keyboard_hook_backend({std::string(), ledger}));
  app.manage<dictation::KeyboardHook>(hook);
  if (auto installed = dictation::set_hotkey(*hook, settings.hotkey); installed) {
    log_step("Hotkey " + settings.hotkey + " set");
  } else {
    diagnostics::log_error(
        "Hotkey", "Configured hotkey is invalid; keeping the default: " + installed.error());
  }
  // Typing, and the copy and paste chords, through the desktop's keyboard output and focus
  // queries (each opens its own connection when first used); the hook tells which lifted
  // modifiers the user still holds.
  dictation::KeyboardSimulatorOptions typing_options;
  // The X server queues every key in order, and the output keeps a window that answers pings
  // from falling far behind: a fixed pause between batches would only delay the text.
  typing_options.batch_pause = std::chrono::milliseconds(0);
  typing_options.catch_up = [weak = std::weak_ptr<dictation::KeyboardHook>(hook)] {
    const auto alive = weak.lock();
    return alive && dictation::catch_up_with_server(*alive);
  };
  auto simulator = std::make_shared<dictation::KeyboardSimulator>(
      platform::create_keyboard_output({std::string(), ledger}), platform::create_desktop_focus(),
      [weak = std::weak_ptr<dictation::KeyboardHook>(hook)](platform::VirtualKey key) {
        const auto alive = weak.lock();
        return alive && dictation::physically_held(*alive, key);
      },
      std::move(typing_options));
  app.manage<dictation::KeyboardSimulator>(simulator);
  app.manage<dictation::ChordSender>(simulator);
  // A modifier typing pressed again for the user goes up with the user's own release. The
  // registry is new here, so it cannot be poisoned.
  (void)dictation::register_key_release_callback(
      *hook,
      [weak = std::weak_ptr<dictation::KeyboardSimulator>(simulator)](platform::VirtualKey key) {
        if (const auto alive = weak.lock()) alive->on_physical_key_up(key);
      });

  // 4. Start at login follows the setting; it reports its own failures.
  if (inputs.autostart != nullptr) apply_autostart(*inputs.autostart, settings.autostart);
  log_step(std::string("Start at login ") + (settings.autostart ? "enabled" : "disabled"));

  // 5. Launch arguments.
  const bool hidden = start_hidden(inputs.args);
  log_step(hidden ? "Launch arguments ask for a hidden start" : "Launch arguments: visible start");

  // 6. Settings window (created invisible).
  if (!hidden && shell.has_window("main")) {
    shell.show_window("main");
    shell.focus_window("main");
    log_step("Settings window shown");
  } else {
    log_step("Settings window left hidden");
  }

  // 7-8. The tray, and its listener that keeps it in step with the stored settings.
  if (inputs.tray != nullptr) {
    auto tray = Tray::build(app, shell, *inputs.tray, settings, inputs.window_icon);
    if (!tray) return util::fail(tray.error());
    log_step(inputs.window_icon ? "Tray menu and icon created" : "Tray menu created (no icon)");
    listen_settings_changed(app, shell, std::move(tray.value()));
    log_step("Tray follows \"settings-changed\"");
  }

  // 9. The one managed state, before anything that reads it starts.
  manage_app_state(app, std::make_shared<AppState>(settings.toggle_enabled));
  log_step("Application state registered");

  // 10. Warm up the configured local engine.
  start_engine_warm_up(app, settings);

  // 11-13. The hook's callbacks, then the hook itself: from here the hotkey is held back from the
  // focused window and reported to the session.
  const dictation::SessionEntryPoints session =
      inputs.session ? *inputs.session : dictation::session_entry_points();
  if (auto registered = dictation::register_cancel_callback(
          *hook, [&app, escape = session.escape_pressed] { escape(app); });
      !registered) {
    return registered;
  }
  log_step("Cancel callback registered");
  if (auto registered = dictation::register_user_input_callback(
          *hook, [&app] { dictation::on_physical_user_input(app); });
      !registered) {
    return registered;
  }
  log_step("User-input callback registered");
  if (auto started = dictation::start_keyboard_hook(
          *hook, [&app, hotkey = session.hotkey_event](bool pressed) { hotkey(app, pressed); });
      !started) {
    return started;
  }
  log_step("Keyboard hook installed; the hotkey is ready");

  // What the first dictation would otherwise wait for. Started once the hotkey is ready: loading
  // the voice-activity model takes a core for a few hundred milliseconds.
  dictation::start_dictation_warm_up(app, settings);
  log_step("Dictation warm-up started");
  return {};
}

}  // namespace kelo::app
