// The Speech tab in Kelo's own WebKitGTK view, answered by the real command table over the real
// managed state on private XDG folders: the model cards show as installed exactly what
// get_downloaded_models finds in the models folder, and the microphone test draws the levels the
// native meter measures on the test sound server's microphone while speech plays into its sink.
// Screenshots of the cards and of the running test are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "engines/model_store.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/whisper/whisper_models.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "pages/kelo_view_shell.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/threads.h"
// Xlib last: its macros would rename the program's own names.
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using kelo::testing::evaluate_in_page;
using kelo::testing::threads_named;
using kelo::testing::wait_for_page_value;

namespace {

// A file of exactly `size` bytes without writing them: the store judges a model by its size.
void place_file(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, size);
}

std::uint64_t whisper_size(std::string_view id) {
  auto spec = engines::lookup_whisper_model(id, engines::whisper_model_table());
  return spec ? spec->size_bytes : 0;
}

struct Record {
  std::mutex mutex;
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> failures;  // command, text
  std::vector<std::string> answered;                          // commands answered ok
  int levels = 0;
  float loudest = 0.0f;
  bool native_speech = false;
};

// Per card: "installed" (ready badge and delete), "download" or "empty" (not filled yet).
constexpr const char* kReadCards = R"JS((() => {
  const out = {};
  for (const card of document.querySelectorAll('.model-card[data-model]')) {
    const action = document.getElementById('action-' + card.dataset.model);
    out[card.dataset.model] = !action || action.childElementCount === 0 ? 'empty'
      : action.querySelector('.btn-delete-card-model') && action.querySelector('.model-badge')
        ? 'installed' : action.querySelector('.btn-download-card-model') ? 'download' : 'other';
  }
  return out;
})())JS";

constexpr const char* kCardsFilled = R"JS([...document.querySelectorAll('.model-card[data-model]')]
  .every((card) => document.getElementById('action-' + card.dataset.model)?.childElementCount > 0))JS";

constexpr const char* kChosenCards = R"JS([...document.querySelectorAll(
  '.model-card[data-model][aria-checked=true]')].map((card) => card.dataset.model))JS";

// What the meter drew: the widest bar and whether the speech indicator lit, watched between frames.
constexpr const char* kWatchMeter = R"JS((() => {
  const seen = window.__meterSeen = { widest: 0, speech: false };
  const fill = document.getElementById('mic-meter-fill');
  const indicator = document.getElementById('mic-vad-indicator');
  const look = () => {
    seen.widest = Math.max(seen.widest, parseFloat(fill.style.width) || 0);
    seen.speech = seen.speech || indicator.classList.contains('speaking');
  };
  new MutationObserver(look).observe(fill, { attributes: true });
  new MutationObserver(look).observe(indicator, { attributes: true });
  return true;
})())JS";

}  // namespace

TEST(SpeechTabInKeloView, CardsFollowTheModelsOnDiskAndTheMicTestShowsTheMicrophone) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);

  // The models folder as the store lays it out: a complete Whisper "small", a "tiny" one byte
  // short (an interrupted download), a name the store does not own, and the Parakeet files.
  auto models = engines::models_folder(engines::default_model_store_config());
  ASSERT_TRUE(models.ok()) << models.error();
  ASSERT_GT(whisper_size("small"), 0u);
  place_file(*models / "ggml-small.bin", whisper_size("small"));
  place_file(*models / "ggml-tiny.bin", whisper_size("tiny") - 1);
  place_file(*models / "ggml-ggml-base.bin", whisper_size("base"));
  for (const auto& file : engines::PARAKEET_V3_FILES()) {
    place_file(*models / engines::kParakeetModelFolder / file.label, file.size);
  }
  const auto listed = engines::list_downloaded_models(*models);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(*listed, (std::vector<std::string>{"parakeet-v3", "small"}));

  // Local Whisper with "small" chosen, so the page shows the Whisper cards; the default microphone.
  settings::Settings seeded = settings::default_settings();
  seeded.ui_language = "en";
  seeded.transcription_mode = "local";
  seeded.local_engine = "whisper";
  seeded.model_name = "small";
  seeded.audio_input_device = "default";
  ASSERT_TRUE(settings::SettingsStore().save_settings(seeded).ok());

  // Speech for the microphone: espeak-ng, as the sound server's 48 kHz stereo.
  {
    kelo::testing::ChildProcess speak(
        {"espeak-ng", "-w", (dir / "speech.wav").string(),
         "Testing the microphone of Kelo. One, two, three, four, five."});
    ASSERT_EQ(speak.wait_for(60s), 0);
    kelo::testing::ChildProcess convert({"sox", (dir / "speech.wav").string(), "-r", "48000", "-c",
                                         "2", (dir / "speech48k.wav").string()});
    ASSERT_EQ(convert.wait_for(60s), 0);
  }

  auto context = kelo::testing::kelo_app_context();
  core::AppHandle app(std::make_shared<util::Runtime>());
  app::manage_app_state(app, std::make_shared<app::AppState>(false));
  const commands::CommandTable table = commands::build_command_table();

  Record record;
  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    std::lock_guard lock(record.mutex);
    if (label == "main" && ok) record.loaded = true;
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    auto recorded = [&record, command = invocation.command, reply](bool ok, std::string text) {
      {
        std::lock_guard lock(record.mutex);
        if (ok) {
          record.answered.push_back(command);
        } else {
          record.failures.emplace_back(command, text);
        }
      }
      reply(ok, std::move(text));
    };
    commands::checked_invoke(context->permissions, table, app, std::move(invocation), recorded);
  };

  auto shell = kelo::testing::create_test_shell("webkit_speech_tab_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  platform::DesktopShell* shell_ptr = shell->get();
  app.events().set_window_emitter(
      [&record, shell_ptr](const std::string& event, const nlohmann::ordered_json& payload) {
        if (event == "mic-meter-level") {
          std::lock_guard lock(record.mutex);
          ++record.levels;
          record.loudest = std::max(record.loudest, payload.value("volume", 0.0f));
          record.native_speech = record.native_speech || payload.value("is_speech", false);
        }
        shell_ptr->emit_to_pages(event, payload.dump());
      });
  platform::WindowSpec main_window = context->windows.at(0);
  ASSERT_EQ(main_window.label, "main");
  main_window.visible = true;
  ASSERT_TRUE((*shell)->create_window(main_window).ok());

  const fs::path artifacts = KELO_PAGE_ARTIFACTS;
  fs::create_directories(artifacts);
  std::vector<std::string> problems;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
    return ok;
  };
  auto count_answered = [&](const std::string& command) {
    std::lock_guard lock(record.mutex);
    return std::count(record.answered.begin(), record.answered.end(), command);
  };
  auto wait_until = [](auto done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  };
  json cards_seen;
  json chosen_seen;
  float silent_loudest = -1.0f;
  int silent_levels = 0;
  std::string meter_seen;

  std::jthread driver([&](std::stop_token) {
    auto& desktop = *shell_ptr;
    auto finish = [&] { desktop.request_exit(0); };
    std::string last;
    // The value seen is read after the wait, not while the message's arguments are built.
    auto page_shows = [&](const std::string& script, const std::string& expected,
                          const std::string& what, std::chrono::seconds limit = 30s) {
      const bool ok = wait_for_page_value(desktop, "main", script, expected, last, limit);
      return check(ok, what + ": saw " + last);
    };
    if (!check(wait_until(
                   [&] {
                     std::lock_guard lock(record.mutex);
                     return record.loaded;
                   },
                   120s),
               "the settings page did not load")) {
      return finish();
    }
    kelo::testing::XQuery x;
    auto window = x.ok() ? x.find_window(getpid(), "main") : std::nullopt;
    // Two frames drawn since the last change, then a moment for the screen to show them.
    auto capture = [&](const std::string& state) {
      evaluate_in_page(desktop, "main",
                       "window.__probePainted = false; requestAnimationFrame(() => "
                       "requestAnimationFrame(() => { window.__probePainted = true; })); true");
      page_shows("window.__probePainted", "true", "the page drew " + state);
      std::this_thread::sleep_for(300ms);
      int left = 0, top = 0;
      unsigned width = 0, height = 0;
      if (!window || !x.root_geometry(*window, left, top, width, height)) {
        check(false, "no main window to capture for " + state);
        return;
      }
      check(width == 760 && height == 550, "the window is 760 x 550 for " + state);
      const std::string error = kelo::testing::capture_screen_area(
          left, top, width, height, artifacts / ("webkit-" + state + ".png"));
      check(error.empty(), error);
    };

    // The cards: filled from the real listing, the stored model chosen.
    if (!page_shows(kCardsFilled, "true", "the model cards were filled", 120s)) {
      return finish();
    }
    cards_seen =
        json::parse(evaluate_in_page(desktop, "main", kReadCards).value_or("null"), nullptr, false);
    page_shows(kChosenCards, R"(["small"])", "the stored model's card is chosen");
    chosen_seen = json::parse(last, nullptr, false);
    evaluate_in_page(desktop, "main",
                     "document.getElementById('tab-btn-speech').click(); "
                     "document.getElementById('group-whisper-models')"
                     ".scrollIntoView({block: 'center'}); true");
    page_shows(
        "!document.getElementById('panel-speech').hidden && "
        "!document.getElementById('local-engine-section').hidden",
        "true", "the Speech tab shows the local models");
    capture("model-cards");

    // The microphone test, first on the silent microphone, then while speech plays.
    evaluate_in_page(desktop, "main", kWatchMeter);
    evaluate_in_page(desktop, "main",
                     "document.getElementById('card-mic-meter').scrollIntoView({block: 'start'}); "
                     "document.getElementById('btn-toggle-mic-meter').click(); true");
    if (!check(wait_until([&] { return count_answered("start_mic_meter") == 1; }, 60s),
               "start_mic_meter was not answered")) {
      return finish();
    }
    page_shows("document.getElementById('btn-toggle-mic-meter').textContent", "\"Stop test\"",
               "the button offers to stop");
    check(wait_until([&] { return threads_named("kelo-mic-meter") == 1; }, 60s),
          "one native meter runs");
    check(wait_until(
              [&] {
                std::lock_guard lock(record.mutex);
                return record.levels >= 20;
              },
              60s),
          "levels flow from the silent microphone");
    {
      std::lock_guard lock(record.mutex);
      silent_loudest = record.loudest;
      silent_levels = record.levels;
    }
    page_shows("window.__meterSeen.widest", "0", "silence draws an empty bar");

    std::atomic<bool> playing = true;
    std::jthread player([&] {
      while (playing) {
        kelo::testing::ChildProcess play(
            {"paplay", "-d", "virtspk", (dir / "speech48k.wav").string()});
        while (playing && !play.wait_for(100ms)) {
        }
      }
    });
    page_shows("window.__meterSeen.widest > 5 && window.__meterSeen.speech", "true",
               "the bar and the speech indicator follow the spoken microphone", 90s);
    page_shows("parseFloat(document.getElementById('mic-meter-fill').style.width) > 5", "true",
               "the bar is up while speech plays", 60s);
    capture("mic-test");
    meter_seen = evaluate_in_page(desktop, "main", "window.__meterSeen").value_or("<no answer>");

    // Stopping the test ends the native meter and empties the bar.
    evaluate_in_page(desktop, "main",
                     "document.getElementById('btn-toggle-mic-meter').click(); true");
    check(wait_until([&] { return count_answered("stop_mic_meter") >= 1; }, 60s),
          "stop_mic_meter was not answered");
    check(wait_until([&] { return threads_named("kelo-mic-meter") == 0; }, 60s),
          "the native meter ended");
    page_shows(
        "[parseFloat(document.getElementById('mic-meter-fill').style.width), "
        "document.getElementById('btn-toggle-mic-meter').textContent]",
        R"([0,"Test microphone"])", "the stopped test shows an empty bar");
    playing = false;
    player.join();
    finish();
  });

  const int code = (*shell)->run([] {});
  driver.join();
  // No meter may outlive the handle it reports to.
  ASSERT_TRUE(wait_until([] { return threads_named("kelo-mic-meter") == 0; }, 30s));
  ASSERT_EQ(code, 0);

  std::lock_guard lock(record.mutex);
  std::string failures;
  for (const auto& [command, text] : record.failures) failures += command + ": " + text + "\n";
  for (const auto& problem : problems) ADD_FAILURE() << problem << "\nrefused calls:\n" << failures;

  // Every card of a model on disk shows as installed, every other one offers its download.
  ASSERT_TRUE(cards_seen.is_object()) << cards_seen;
  for (const char* model : {"tiny", "base", "small", "medium", "parakeet-v3"}) {
    EXPECT_TRUE(cards_seen.contains(model)) << model << " " << cards_seen;
  }
  for (const auto& [model, state] : cards_seen.items()) {
    const bool on_disk = std::find(listed->begin(), listed->end(), model) != listed->end();
    EXPECT_EQ(state, on_disk ? "installed" : "download") << model;
  }
  EXPECT_EQ(chosen_seen, json::array({"small"}));
  for (const auto& [command, text] : record.failures) {
    EXPECT_NE(command, "get_downloaded_models") << text;
    EXPECT_NE(command, "start_mic_meter") << text;
    EXPECT_NE(command, "stop_mic_meter") << text;
  }

  // The native meter measured silence first, then the speech, and said so.
  EXPECT_GE(silent_levels, 20);
  EXPECT_LT(silent_loudest, 0.01f) << "the silent microphone";
  EXPECT_GT(record.loudest, 0.05f) << "the spoken microphone";
  EXPECT_TRUE(record.native_speech);
  std::cout << "levels: " << record.levels << ", loudest " << record.loudest << "; the page drew "
            << meter_seen << "\n";
  std::cout << "cards: " << cards_seen.dump() << "\n";
}
