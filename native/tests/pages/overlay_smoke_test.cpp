// The overlay as Kelo ships it: the pages built into the program in Kelo's own WebKitGTK views
// under the test X server with a compositor, driven by events emitted natively through the shell.
// The test stands in for the dictation pipeline (the events) and for the window commands (it hides
// the overlay when the page asks). It keeps screenshots of every state, checks that a language
// chosen in the settings window reaches the overlay's next text, and listens to the start cue on
// the test sound server's null sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "pages/kelo_view_shell.h"
#include "pages/overlay_probe.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelo::testing::capture_screen;
using kelo::testing::capture_screen_area;
using kelo::testing::evaluate_in_page;
using kelo::testing::rgb_text;
using kelo::testing::wait_for_page;
using kelo::testing::wait_for_page_value;
using nlohmann::json;

namespace {

// The strongest frequency between `low` and `high` Hz in the first `span` seconds after the sound
// starts (Hann-windowed Goertzel scan, 0.5 Hz steps, then 0.02 Hz around the best), and the RMS of
// that stretch on the 16-bit scale.
struct Tone {
  double frequency = 0;
  double rms = 0;
};

Tone strongest_frequency(const std::vector<double>& recording, double rate, double low, double high,
                         double span) {
  Tone tone;
  double loudest = 0;
  for (double s : recording) loudest = std::max(loudest, std::abs(s));
  if (loudest == 0) return tone;
  std::size_t onset = 0;
  while (std::abs(recording[onset]) < loudest / 10) ++onset;
  const std::size_t end = std::min(recording.size(), onset + static_cast<std::size_t>(span * rate));
  std::vector<double> windowed(recording.begin() + static_cast<long>(onset),
                               recording.begin() + static_cast<long>(end));
  double energy = 0;
  for (double s : windowed) energy += s * s;
  tone.rms = std::sqrt(energy / static_cast<double>(windowed.size()));
  for (std::size_t n = 0; n < windowed.size(); ++n) {
    windowed[n] *= 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) /
                                        static_cast<double>(windowed.size() - 1));
  }
  auto power = [&](double f) {
    const double coefficient = 2 * std::cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (double x : windowed) {
      const double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  };
  auto scan = [&](double from, double to, double step) {
    double best = from, best_power = -1;
    for (double f = from; f <= to; f += step) {
      const double p = power(f);
      if (p > best_power) {
        best_power = p;
        best = f;
      }
    }
    return best;
  };
  const double coarse = scan(low, high, 0.5);
  tone.frequency = scan(coarse - 0.5, coarse + 0.5, 0.02);
  return tone;
}

// The samples recorded so far: raw signed 16-bit mono, as parec writes them.
std::vector<double> read_raw_samples(const fs::path& file) {
  const std::string bytes = kelo::testing::read_file(file);
  std::vector<double> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<unsigned char>(bytes[2 * i]);
    const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

// Samples recorded since the sound began (the null sink is silent otherwise), or -1 before it.
long samples_since_onset(const std::vector<double>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 300) return static_cast<long>(samples.size() - i);
  }
  return -1;
}

constexpr char kReadOverlay[] = R"JS((() => {
  const pill = document.getElementById('overlay-pill');
  const badge = document.getElementById('overlay-context-badge');
  return {
    visible: pill.classList.contains('visible'),
    status: document.getElementById('overlay-status-text').textContent,
    badge: badge.hidden ? '' : document.getElementById('overlay-context-text').textContent,
  };
})())JS";

constexpr char kBarCentre[] = R"JS((() => {
  const r = document.querySelectorAll('.sound-bar')[4].getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
})())JS";

std::string overlay_view(bool visible, const std::string& status, const std::string& badge = "") {
  return json{{"visible", visible}, {"status", status}, {"badge", badge}}.dump();
}

}  // namespace

TEST(OverlayInKeloView, NativeEventsDriveTheOverlayItsTextsAndItsStartCue) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);

  // Transparent windows need a compositor under X11.
  kelo::testing::ChildProcess compositor({"xcompmgr"}, (dir / "xcompmgr.log").string());

  auto context = kelo::testing::kelo_app_context();
  core::AppHandle app(std::make_shared<util::Runtime>());

  std::mutex mutex;
  std::vector<std::string> loaded;
  std::vector<std::string> calls;  // "window command"
  platform::DesktopShell* shell_ptr = nullptr;

  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    std::lock_guard lock(mutex);
    if (ok) loaded.push_back(label);
  };
  // Stands in for the window commands: the overlay may hide itself and nothing else.
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    const std::string& window = invocation.window;
    const std::string& command = invocation.command;
    {
      std::lock_guard lock(mutex);
      calls.push_back(window + " " + command);
    }
    if (window == "overlay" && command == "hide_overlay_window") {
      shell_ptr->post_to_ui([&] { shell_ptr->hide_window("overlay"); });
      reply(true, "null");
    } else if (window == "overlay") {
      reply(false, "Command " + command + " not allowed by ACL");
    } else {
      reply(false, "Command " + command + " not found");
    }
  };

  auto shell = kelo::testing::create_test_shell("overlay_smoke_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  for (const auto& window : context->windows) ASSERT_TRUE((*shell)->create_window(window).ok());
  app.events().set_window_emitter([shell_ptr](const std::string& event, const json& payload) {
    shell_ptr->emit_to_pages(event, payload.dump());
  });

  const fs::path artifacts = KELO_PAGE_ARTIFACTS;
  fs::create_directories(artifacts);
  std::vector<std::string> problems;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
    return ok;
  };
  Tone tone;
  int hides_seen = 0;
  int hides_asked = 0;  // the hides the driver waited for

  std::jthread driver([&](std::stop_token) {
    auto& desktop = *shell_ptr;
    auto finish = [&] { desktop.request_exit(0); };
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (loaded.size() >= 2) break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        check(false, "the pages did not load");
        return finish();
      }
      std::this_thread::sleep_for(25ms);
    }
    // The settings page has settled its language once its select panels are built.
    const bool started = wait_for_page_value(
        desktop, "main",
        "document.querySelectorAll('#select-panel-ui-lang .select-panel-item').length === 9",
        "true", last, 60s);
    if (!check(started, "the settings page did not start: " + last)) return finish();
    auto overlay_is = [&](const std::string& expected, const std::string& what) {
      const bool ok = wait_for_page_value(desktop, "overlay", kReadOverlay, expected, last);
      return check(ok, what + ": expected " + expected + ", saw " + last);
    };
    // A recording starts: the pill shows, without the badge, a timer that began with this event.
    auto record = [&](const std::string& what) {
      const auto sent = std::chrono::steady_clock::now();
      app.emit("recording-state", "recording");
      const bool ok = wait_for_page(
          desktop, "overlay", kReadOverlay,
          [&](const json& seen) {
            return seen.is_object() && seen.value("visible", false) &&
                   seen.value("badge", "-").empty() &&
                   kelo::testing::timer_started_since(seen.value("status", ""), sent);
          },
          last);
      return check(ok, what + ": expected the pill with a timer from 0:00, saw " + last);
    };
    auto hides = [&] {
      std::lock_guard lock(mutex);
      return static_cast<int>(
          std::count(calls.begin(), calls.end(), "overlay hide_overlay_window"));
    };

    kelo::testing::XQuery x;
    std::optional<Window> window;
    auto capture = [&](const std::string& state) {
      const fs::path file = artifacts / ("webkit-overlay-" + state + ".png");
      // A pill that fades out draws no more frames once its window is hidden: nothing to capture.
      wait_for_page(
          desktop, "overlay", kelo::testing::kPillOpacity,
          [](const json& seen) { return seen == "1" || seen == "fading"; }, last);
      if (!check(last == "\"1\"", "the pill has faded in for " + state + ": " + last)) return file;
      check(kelo::testing::wait_until_drawn(desktop, "overlay", last), "the page drew " + state);
      int left = 0, top = 0;
      unsigned width = 0, height = 0;
      if (!window || !x.root_geometry(*window, left, top, width, height)) {
        check(false, "no overlay window to capture for " + state);
        return file;
      }
      check(capture_screen_area(left, top, width, height, file).empty(), "capture of " + state);
      return file;
    };
    auto bar_colour = [&](const fs::path& image) {
      const auto centre =
          json::parse(evaluate_in_page(desktop, "overlay", kBarCentre).value_or("[0,0]"));
      return kelo::testing::pixel_of(image, centre.at(0).template get<int>(),
                                     centre.at(1).template get<int>(), dir / "pixel.txt");
    };

    // A session starts: preferences, no selection, the window shown, "recording"; Escape cancels
    // it. The web view's first sound also starts its GStreamer output, cold on this run (a fresh
    // plugin registry): under load the first cue's opening can be lost while the output comes up,
    // so the cue measured below is the next session's.
    auto start_session = [&] {
      desktop.post_to_ui([&] { desktop.show_window("overlay"); });
      app.emit("overlay-preferences", json{{"overlay_sounds", true},
                                           {"overlay_sound_theme", "zen"},
                                           {"overlay_sound_volume", 0.8},
                                           {"overlay_show_timer", true}});
      app.emit("selection-context-active", false);
    };
    start_session();
    record("recording");
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !window && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      window = x.find_window(getpid(), "overlay");
    }
    if (!check(window.has_value(), "the overlay window was not found")) return finish();
    // The next hide: one more hide_overlay_window, and the window is gone.
    auto wait_hidden = [&](const std::string& what) {
      const int expected_hides = ++hides_asked;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until &&
             (hides() < expected_hides || x.viewable(*window))) {
        std::this_thread::sleep_for(50ms);
      }
      check(hides() == expected_hides && !x.viewable(*window), what);
    };
    app.emit("hide-overlay-requested", json{{"status", "cancel"}});
    wait_hidden("a cancel hides the window once");
    std::this_thread::sleep_for(1500ms);

    start_session();
    {
      // Recorded until the cue has been heard for 1.5 s, however late the sink gets it.
      const fs::path raw = dir / "cue.raw";
      kelo::testing::ChildProcess recorder(
          {"parec", "--device=virtspk.monitor", "--rate=16000", "--channels=1", "--format=s16le"},
          kelo::testing::ChildOptions{{}, raw.string(), true});
      std::this_thread::sleep_for(700ms);
      const auto cue_at = std::chrono::steady_clock::now();
      record("recording");
      for (int i = 0; std::chrono::steady_clock::now() < cue_at + 3s; ++i) {
        app.emit("volume-level", 0.35 + 0.3 * std::sin(i * 0.4));
        std::this_thread::sleep_for(20ms);
      }
      while (std::chrono::steady_clock::now() < cue_at + 60s &&
             samples_since_onset(read_raw_samples(raw)) < 24000) {
        std::this_thread::sleep_for(100ms);
      }
      recorder.stop();
      const auto samples = read_raw_samples(raw);
      tone = strongest_frequency(samples, 16000, 60, 2000, 1.2);
      kelo::testing::ChildProcess to_wav({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b",
                                          "16", "-c", "1", raw.string(),
                                          (artifacts / "webkit-overlay-start-cue.wav").string()});
      to_wav.wait_for(30s);
    }
    const fs::path recording = capture("recording");
    const auto orange = bar_colour(recording);
    check(orange.r > 200 && orange.g < 130 && orange.b < 80,
          "recording bars are orange: " + rgb_text(orange));
    // Transparent around the pill: the window's corner shows what the screen shows beside it.
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
    const fs::path screen = dir / "screen.png";
    if (window && x.root_geometry(*window, left, top, width, height) &&
        check(capture_screen(screen).empty(), "screen capture")) {
      const int beside = left >= 8 ? left - 4 : left + static_cast<int>(width) + 4;
      const auto corner = kelo::testing::pixel_of(screen, left + 2, top + 2, dir / "pixel.txt");
      const auto outside = kelo::testing::pixel_of(screen, beside, top + 2, dir / "pixel.txt");
      check(corner.r >= 0 && std::abs(corner.r - outside.r) < 8 &&
                std::abs(corner.g - outside.g) < 8 && std::abs(corner.b - outside.b) < 8,
            "the overlay's corner is transparent: " + rgb_text(corner) + " beside " +
                rgb_text(outside));
    }

    // A language chosen in the settings window reaches the overlay's next text.
    evaluate_in_page(desktop, "main",
                     "(() => { const s = document.getElementById('select-ui-lang'); s.value = 'de';"
                     " s.dispatchEvent(new Event('change')); return s.value; })()");
    const bool shared = wait_for_page_value(desktop, "overlay",
                                            "localStorage.getItem('kelo_ui_lang')", "\"de\"", last);
    check(shared, "the overlay sees the language the settings window stored: " + last);
    app.emit("recording-state", "processing");
    overlay_is(overlay_view(true, "Verarbeitung…"), "processing");
    capture("processing");
    app.emit("selection-context-active", true);
    overlay_is(overlay_view(true, "Verarbeitung…", "Bearbeiten"), "badge");
    capture("badge");
    app.emit("recording-state", "notice:focus-changed-copied");
    overlay_is(overlay_view(true, "Kopiert (Fokus geändert)"), "notice");
    capture("notice");
    // The page hides its own window 2.5 s after the error, once the pill has faded. A capture
    // that outlasted those 2.5 s shows the fading pill and is not the error's: its findings are
    // dropped, and once the page has hidden the window the error comes again into it shown anew.
    const std::string error = overlay_view(true, "Fehler beim Starten des Mikrofons");
    for (int attempt = 1;; ++attempt) {
      const std::size_t found_before = problems.size();
      app.emit("recording-state", "error:Microphone start error");
      overlay_is(error, "error");
      const fs::path shot = capture("error");
      const bool held =
          json::parse(evaluate_in_page(desktop, "overlay", kReadOverlay).value_or("null"), nullptr,
                      false) == json::parse(error);
      const auto grey = bar_colour(shot);
      check(std::abs(grey.r - 0x66) < 24 && std::abs(grey.g - 0x66) < 24 &&
                std::abs(grey.b - 0x66) < 24,
            "error bars are grey: " + rgb_text(grey));
      if (held || attempt == 3) {
        check(held, "the error's pill faded before each of 3 captures ended");
        break;
      }
      problems.resize(found_before);
      wait_hidden("the error hides the window through hide_overlay_window");
      desktop.post_to_ui([&] { desktop.show_window("overlay"); });
    }
    wait_hidden("the error hides the window through hide_overlay_window");

    // A success: the fade's transition end hides the window once.
    desktop.post_to_ui([&] { desktop.show_window("overlay"); });
    record("second recording");
    app.emit("recording-state", "processing");
    app.emit("hide-overlay-requested", json{{"status", "success"}});
    wait_hidden("a success hides the window once");
    std::this_thread::sleep_for(1500ms);
    hides_seen = hides();
    finish();
  });

  const int code = (*shell)->run([] {});
  driver.request_stop();
  driver.join();
  EXPECT_EQ(code, 0);

  std::string seen;
  {
    std::lock_guard lock(mutex);
    for (const auto& call : calls) seen += call + "\n";
  }
  for (const auto& problem : problems) ADD_FAILURE() << problem << "\ncalls:\n" << seen;
  EXPECT_EQ(hides_seen, hides_asked) << "one hide_overlay_window per hide\n" << seen;
  std::cout << "start cue on the null sink: strongest " << tone.frequency << " Hz, RMS " << tone.rms
            << "\n";
  RecordProperty("cue_frequency_hz", std::to_string(tone.frequency));
  EXPECT_GT(tone.rms, 20.0) << "the start cue reached the null sink";
  // A bowl on F3 (174.61 Hz; its pair beats 1.4 Hz apart); the semitones beside it lie 10 Hz away.
  EXPECT_NEAR(tone.frequency, 174.61, 3.0) << "zen start";
}
