// The first hour of a new user, over and over, in Kelo's own views: the real settings page answered
// by the real command table over the real managed state, on private folders with no model and no
// engine program. Each round switches the mode and the local engine through the page's own
// controls (each switch saves and starts the engine sync, which fails), clicks the download of the
// engine's model (the download source refuses the connection) and sends the overlay a dictation
// that fails, as the pipeline does. Every round must end with the download refused, the switch
// saved, the card offering the download again and the process alive. KELO_STRESS_ROUNDS raises the
// count for a long run (under ASan, say).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "artifacts/model_downloads.h"
#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "engines/error_classification.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "pages/kelo_view_shell.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"

using namespace kelo;
using namespace std::chrono_literals;
using json = nlohmann::json;
using kelo::testing::evaluate_in_page;
using kelo::testing::wait_for_page_value;

namespace {

// One round in the page: the mode, the engine, then the download of the engine's model.
std::string round_script(int round) {
  const bool parakeet = round % 2 == 1;
  const std::string model = parakeet ? "parakeet-v3" : "tiny";
  return "(() => {"
         "  document.getElementById('radio-cloud').click();"
         "  document.getElementById('radio-local').click();"
         "  const engine = document.getElementById('select-local-engine');"
         "  engine.value = '" +
         std::string(parakeet ? "parakeet" : "whisper") +
         "';"
         "  engine.dispatchEvent(new Event('change', {bubbles: true}));"
         "  const action = document.getElementById('action-" +
         model +
         "');"
         "  const button = action && action.querySelector('.btn-download-card-model');"
         "  if (!button) return 'no download button';"
         "  button.click();"
         "  return action.hidden ? 'started' : 'not started';"
         "})()";
}

// The card offers the download again.
std::string round_ended(int round) {
  const std::string model = round % 2 == 1 ? "parakeet-v3" : "tiny";
  return "(() => {"
         "  const action = document.getElementById('action-" +
         model +
         "');"
         "  return !action.hidden && !!action.querySelector('.btn-download-card-model');"
         "})()";
}

constexpr char kPageState[] = R"JS(JSON.stringify({
  status: document.getElementById('footer-status-text').textContent,
  statusClass: document.querySelector('.footer-status').className,
  actions: [...document.querySelectorAll('[id^=action-]')].map((a) => a.id + (a.hidden ? ' hidden ' : ' ')
    + a.childElementCount),
}))JS";

}  // namespace

TEST(SettingsStressInKeloView, SwitchesFailedDownloadsAndFailedDictationsRoundAfterRound) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);
  const int rounds = kelo::testing::count_from_env("KELO_STRESS_ROUNDS", 12);

  settings::Settings seeded = settings::default_settings();
  seeded.ui_language = "en";
  seeded.transcription_mode = "local";
  seeded.local_engine = "parakeet";
  seeded.model_name = "parakeet-v3";
  ASSERT_TRUE(settings::SettingsStore().save_settings(seeded).ok());

  // Every download source refuses the connection.
  const kelo::testing::RefusedPort refusing;
  auto services = std::make_shared<artifacts::ModelServices>();
  const std::string source = refusing.url("/");
  for (auto& model : services->store.whisper_models) model.url = source + model.file_name;
  for (auto& file : services->store.parakeet_files) file.url = source + file.label;

  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context(
      manifest::embedded_assets({std::string(manifest::kPageBridgeScript)})));
  core::AppHandle app(std::make_shared<util::Runtime>());
  app::manage_app_state(app, std::make_shared<app::AppState>(false));
  app.manage<artifacts::ModelServices>(services);
  const commands::CommandTable table = commands::build_command_table();

  std::mutex mutex;
  bool loaded = false;
  long answers = 0;
  int failed_downloads = 0;
  int saves = 0;
  platform::DesktopShell* shell_ptr = nullptr;
  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    std::lock_guard lock(mutex);
    if (label == "main" && ok) loaded = true;
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    auto counted = [&mutex, &answers, &failed_downloads, &saves, command = invocation.command,
                    reply](bool ok, std::string text) {
      {
        std::lock_guard lock(mutex);
        ++answers;
        if (!ok && command == "download_model_command") ++failed_downloads;
        if (ok && command == "set_settings") ++saves;
      }
      reply(ok, std::move(text));
    };
    commands::checked_invoke(context->permissions, table, app, std::move(invocation), counted);
  };
  auto shell = kelo::testing::create_test_shell("webkit_settings_stress_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  for (auto window : context->windows) {
    window.visible = window.label == "main";
    ASSERT_TRUE((*shell)->create_window(window).ok());
  }
  app.events().set_window_emitter([shell_ptr](const std::string& event, const json& payload) {
    shell_ptr->emit_to_pages(event, payload.dump());
  });

  // What a dictation with the Parakeet engine and no server program ends in.
  const std::string dictation_error = engines::describe_transcription_error(
      "Parakeet server is not running and failed to start: Failed to find sidecar file "
      "'sherpa-onnx-offline-websocket-server' or alternatives in candidates.");

  std::string failure;
  int done = 0;
  const auto started = std::chrono::steady_clock::now();
  std::jthread driver([&](std::stop_token) {
    std::string last;
    if (!wait_for_page_value(*shell_ptr, "main",
                             "performance.getEntriesByName('form filled').length > 0", "true", last,
                             90s)) {
      failure = "the settings page never filled its form: " + last;
      shell_ptr->request_exit(1);
      return;
    }
    for (int round = 0; round < rounds && failure.empty(); ++round) {
      const auto begun = evaluate_in_page(*shell_ptr, "main", round_script(round));
      if (begun != "\"started\"") {
        failure = "round " + std::to_string(round) + ": " + begun.value_or("no answer");
        break;
      }
      app.events().emit("recording-state", json("recording"));
      app.events().emit("volume-level", json(0.4));
      app.events().emit("recording-state", json("processing"));
      app.events().emit("recording-state", json("error:" + dictation_error));
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      auto settled = [&] {
        std::lock_guard lock(mutex);
        return failed_downloads == round + 1 && saves >= round + 1;
      };
      while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (!settled() ||
          !wait_for_page_value(*shell_ptr, "main", round_ended(round), "true", last, 60s)) {
        failure = "round " + std::to_string(round) + " never ended: " +
                  evaluate_in_page(*shell_ptr, "main", kPageState).value_or("no answer");
        break;
      }
      done = round + 1;
    }
    shell_ptr->request_exit(0);
  });

  const int code = (*shell)->run([] {});
  driver.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << done << " rounds, " << answers << " command answers, " << failed_downloads
            << " failed downloads, " << saves << " saves in " << seconds.count() << " s\n";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(done, rounds);
  RecordProperty("rounds", done);
}
