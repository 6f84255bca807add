#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/diagnostic_sources.h"
#include "app/command_services.h"
#include "app/relaunch.h"
#include "app/second_launch.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "artifacts/updater/app_update.h"
#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "diagnostics/diagnostic_report.h"
#include "diagnostics/logger.h"
#include "dictation/clipboard/clipboard_access.h"
#include "manifest/app_context.h"
#include "manifest/page_bridge.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "util/named_thread.h"

namespace kelo::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long running jobs may take to finish once the loop has ended, before they are abandoned.
constexpr std::chrono::milliseconds kExitGrace{1000};
// The log writer is a detached thread that the end of the process cuts short: it gets this long to
// write the lines still queued, the last ones ("Relaunching Kelo", the reason of a failed start)
// being the ones that matter.
constexpr std::chrono::milliseconds kExitLogFlush{1000};

void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void on_second_instance(platform::DesktopShell& shell) {
  // A settings window closed by its own button is made again.
  if (!shell.has_window("main") && !shell.recreate_window("main")) return;
  shell.unminimize_window("main");
  shell.show_window("main");
  shell.focus_window("main");
}

int runtime_entry(int argc, char** argv, const EntryHooks& hooks) {
  std::vector<std::string> args(argv, argv + argc);
  // A relaunched Kelo lets the one that started it leave before it looks for a running instance.
  wait_for_relaunching_kelo();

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
  app.manage<diagnostics::DiagnosticSources>(
      std::make_shared<diagnostics::DiagnosticSources>(diagnostic_sources(app, context->version)));
  commands::CommandTable table = commands::build_command_table();
  // Each update command makes its updater from the context's `updater` settings and version.
  auto updates = std::make_shared<artifacts::UpdaterServices>();
  updates->settings = {context->updater.endpoints, context->updater.pubkey, context->version};
  app.manage(std::move(updates));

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
  auto autostart = platform::create_user_autostart({"--autostart"});
  auto services = make_shell_services(desktop, autostart.get(), args);
  services->build_diagnostic_report = [](const core::AppHandle& handle) {
    return diagnostics::build_diagnostic_report(handle);
  };
  app.manage<commands::ShellServices>(std::move(services));
  // The session drives the overlay window through the shell (not owned by the handle).
  app.manage<platform::DesktopShell>(
      std::shared_ptr<platform::DesktopShell>(std::shared_ptr<void>(), &desktop));
  app.events().set_window_emitter(
      [&desktop](const std::string& event, const nlohmann::ordered_json& payload) {
        desktop.emit_to_pages(event, payload.dump());
      });
  if (hooks.before_setup) hooks.before_setup(app, desktop);
  // The clipboard is worked on the UI thread; Kelo owns what it puts there until another takes it.
  app.manage<dictation::ClipboardAccess>(std::make_shared<dictation::ClipboardAccess>(
      dictation::ClipboardAccess{platform::create_gtk_clipboard(
          [&desktop](std::function<void()> fn) { desktop.post_to_ui(std::move(fn)); })}));

  auto tray_backend = platform::create_tray_backend();
  SetupInputs inputs{args, tray_backend.get(), autostart.get(),
                     desktop.has_default_icon() ? context->window_icon_rgba : std::nullopt};
  inputs.session = hooks.session;
  int code = desktop.run([&] {
    auto setup = setup_app(app, desktop, inputs);
    if (!setup) {
      write_stderr_line("Failed to setup app: " + setup.error());
      diagnostics::flush_logger(kExitLogFlush);
      std::fflush(stderr);
      std::_Exit(101);
    }
    second_launches.serve(desktop);
    if (hooks.after_setup) hooks.after_setup(app, desktop, table);
  });
  // The loop has ended. A launch from now on must start a new Kelo, whatever this one still does.
  second_launches.stop();
  instance->primary.reset();
  // Exit: a Parakeet start in progress gives up at its next check, then both servers are stopped.
  stop_local_engines(app);
  // Work still running is abandoned to the end of the process: it may use the state, the shell and
  // the handle, so none of them may be destroyed under it.
  if (auto abandoned = runtime->shut_down(kExitGrace); !abandoned.empty()) {
    std::string names;
    for (const auto& name : abandoned) names += (names.empty() ? "" : ", ") + name;
    diagnostics::log_warn("App", "Exiting with " + std::to_string(abandoned.size()) +
                                     " job(s) still running: " + names);
    diagnostics::flush_logger(kExitLogFlush);
    std::fflush(stderr);
    std::_Exit(code);
  }
  diagnostics::flush_logger(kExitLogFlush);
  return code;
}

}  // namespace kelo::app
