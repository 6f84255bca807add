#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_state.h"
#include "app/autostart.h"
#include "app/second_launch.h"
#include "app/tray.h"
#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/keyboard_simulator.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/whisper/whisper_supervision.h"
#include "manifest/app_context.h"
#include "manifest/page_bridge.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "settings/settings_store.h"
#include "util/named_thread.h"

namespace kelo::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long running jobs may take to finish once the loop has ended, before they are abandoned.
constexpr std::chrono::milliseconds kExitGrace{1000};

void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool start_hidden(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--autostart" || arg == "--minimized" || arg == "--silent") return true;
  }
  return false;
}

void on_second_instance(platform::DesktopShell& shell) {
  if (!shell.has_window("main")) return;
  shell.unminimize_window("main");
  shell.show_window("main");
  shell.focus_window("main");
}

util::Status setup_app(core::AppHandle& app, platform::DesktopShell& shell,
                       const SetupInputs& inputs) {
  // 1. Logger.
  std::optional<std::filesystem::path> log_folder;
  if (auto data = platform::app_local_data_dir()) log_folder = *data / "logs";
  if (log_folder) {
    std::error_code ec;
    std::filesystem::create_directories(*log_folder, ec);
    diagnostics::init_logger(*log_folder);
    diagnostics::log_info("App", "Kelo diagnostics logging initialized");
  }

  // 2. Settings: a load failure runs this start on the defaults (nothing is written).
  auto loaded = settings::load_settings();
  if (!loaded) {
    diagnostics::log_error("Settings",
                           "Could not load startup settings; using defaults: " + loaded.error());
  }
  const settings::Settings settings =
      loaded ? std::move(loaded.value()) : settings::default_settings();

  // 3. Hotkey. The hook service exists from here on, with the ledger that every sender of
  // synthetic keys shares with it; an invalid configured hotkey leaves Alt+V installed.
  auto ledger = std::make_shared<platform::InjectionLedger>();
  app.manage<platform::InjectionLedger>(ledger);
  auto hook = std::make_shared<dictation::KeyboardHook>(
      platform::create_keyboard_hook_backend({std::string(), ledger}));
  app.manage<dictation::KeyboardHook>(hook);
  if (auto installed = dictation::set_hotkey(*hook, settings.hotkey); !installed) {
    diagnostics::log_error(
        "Hotkey", "Configured hotkey is invalid; keeping the default: " + installed.error());
  }
  // Typing, and the copy and paste chords, through the desktop's keyboard output and focus
  // queries (each opens its own connection when first used); the hook tells which lifted
  // modifiers the user still holds.
  auto simulator = std::make_shared<dictation::KeyboardSimulator>(
      platform::create_keyboard_output({std::string(), ledger}), platform::create_desktop_focus(),
      [weak = std::weak_ptr<dictation::KeyboardHook>(hook)](platform::VirtualKey key) {
        const auto alive = weak.lock();
        return alive && dictation::physically_held(*alive, key);
      });
  app.manage<dictation::KeyboardSimulator>(simulator);
  app.manage<dictation::ChordSender>(simulator);

  // 4. Start at login follows the setting; it reports its own outcome.
  if (inputs.autostart != nullptr) apply_autostart(*inputs.autostart, settings.autostart);

  // 5-6. Launch arguments decide whether the settings window shows.
  if (!start_hidden(inputs.args) && shell.has_window("main")) {
    shell.show_window("main");
    shell.focus_window("main");
  }

  // 7-8. The tray, and its listener that keeps it in step with the stored settings.
  if (inputs.tray != nullptr) {
    auto tray = Tray::build(app, shell, *inputs.tray, settings, inputs.window_icon);
    if (!tray) return util::fail(tray.error());
    listen_settings_changed(app, shell, std::move(tray.value()));
  }

  // 9. The one managed state.
  manage_app_state(app, std::make_shared<AppState>(settings.toggle_enabled));

  // 10. Warm up the configured local engine; the engine decides whether a server must run.
  if (settings.local_engine == "whisper") {
    auto job = app.runtime().spawn_blocking(
        "Whisper warm-up",
        [&app, copy = std::make_shared<settings::Settings>(settings::clone_settings(settings))] {
          engines::sync_whisper_server_with_settings(app, *copy);
        });
    (void)job;
  } else if (settings.local_engine == "parakeet") {
    auto job = app.runtime().spawn_blocking(
        "Parakeet warm-up",
        [&app, copy = std::make_shared<settings::Settings>(settings::clone_settings(settings))] {
          engines::sync_parakeet_server_with_settings(app, *copy);
        });
    (void)job;
  }
  return {};
}

int runtime_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // Single instance: a later launch hands over to the running one and ends. One that arrives
  // while this instance is still starting is served once start-up is done.
  SecondLaunchRelay second_launches;
  auto runtime_dir = platform::user_runtime_dir();
  auto instance =
      runtime_dir
          ? platform::acquire_single_instance(*runtime_dir, std::string(platform::kAppIdentifier),
                                              [&second_launches] { second_launches.arrived(); })
          : util::Result<platform::SingleInstanceOutcome>(util::fail(runtime_dir.error()));
  if (!instance) {
    write_stderr_line("Kelo failed to initialize: " + instance.error());
    diagnostics::log_event("ERROR", "Startup", std::nullopt, instance.error());
    return 1;
  }
  if (instance->handed_over) return 0;

  // The application context, built on a thread with an 8 MiB stack.
  std::optional<manifest::AppContext> context;
  std::string build_failure;
  auto builder = util::spawn_named_thread(
      "kelo-context",
      [&](std::stop_token) {
        try {
          context = manifest::build_app_context(
              manifest::embedded_assets({std::string(manifest::kPageBridgeScript)}));
        } catch (const std::exception& e) {
          build_failure = e.what();
        }
      },
      util::ThreadOptions{kContextStackBytes});
  if (!builder) {
    write_stderr_line("unable to create thread with 8MiB stack");
    return 101;
  }
  (void)builder->join();
  if (!context) {
    write_stderr_line("The generated application context panicked during creation: " +
                      build_failure);
    return 101;
  }

  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  commands::CommandTable table = commands::build_command_table();

  platform::ShellOptions options;
  options.page_scripts = context->page_scripts;
  options.window_icon_rgba = context->window_icon_rgba;
  if (auto data = platform::app_local_data_dir()) options.web_data_dir = *data / "webdata";
  options.pages = [&context](std::string_view path) {
    return manifest::serve_page(context->pages, context->content_security_policy, path);
  };
  options.on_page_loaded = [](const std::string& label, bool ok, const std::string& detail) {
    if (ok) {
      diagnostics::log_info("App", "Page loaded in window " + label);
    } else {
      diagnostics::log_warn("App", "Page failed to load in window " + label + ": " + detail);
    }
  };
  options.invoke = commands::checked_invoke_handler(context->permissions, table, app);

  auto shell = platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  util::Status built = shell ? util::Status{} : util::Status(util::fail(shell.error()));
  if (built) {
    for (const auto& window : context->windows) {
      built = (*shell)->create_window(window);
      if (!built) break;
    }
  }
  if (!built) {
    // A program that could not start must not report success.
    write_stderr_line("Kelo failed to initialize: " + built.error());
    diagnostics::log_event("ERROR", "Startup", std::nullopt, built.error());
    return 1;
  }

  platform::DesktopShell& desktop = **shell;
  app.events().set_window_emitter(
      [&desktop](const std::string& event, const nlohmann::ordered_json& payload) {
        desktop.emit_to_pages(event, payload.dump());
      });
  // The clipboard is worked on the UI thread; Kelo owns what it puts there until another takes it.
  app.manage<dictation::ClipboardAccess>(std::make_shared<dictation::ClipboardAccess>(
      dictation::ClipboardAccess{platform::create_gtk_clipboard(
          [&desktop](std::function<void()> fn) { desktop.post_to_ui(std::move(fn)); })}));

  auto tray_backend = platform::create_tray_backend();
  auto autostart = platform::create_user_autostart({"--autostart"});
  SetupInputs inputs{args, tray_backend.get(), autostart.get(),
                     desktop.has_default_icon() ? context->window_icon_rgba : std::nullopt};
  int code = desktop.run([&] {
    auto setup = setup_app(app, desktop, inputs);
    if (!setup) {
      write_stderr_line("Failed to setup app: " + setup.error());
      std::fflush(stderr);
      std::_Exit(101);
    }
    second_launches.serve(desktop);
  });
  // The loop has ended. A launch from now on must start a new Kelo, whatever this one still does.
  second_launches.stop();
  instance->primary.reset();
  // Exit: a Parakeet start in progress gives up at its next check, then the server is stopped.
  if (auto engine_state = app.try_state<engines::EngineState>()) {
    engine_state->shutting_down.store(true);
  }
  engines::stop_parakeet_server(app);
  // Work still running is abandoned to the end of the process: it may use the state, the shell and
  // the handle, so none of them may be destroyed under it.
  if (auto abandoned = runtime->shut_down(kExitGrace); !abandoned.empty()) {
    std::string names;
    for (const auto& name : abandoned) names += (names.empty() ? "" : ", ") + name;
    diagnostics::log_warn("App", "Exiting with " + std::to_string(abandoned.size()) +
                                     " job(s) still running: " + names);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace kelo::app
