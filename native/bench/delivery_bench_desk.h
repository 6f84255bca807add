// The desktop bench_dictation_delivery runs a user's Kelo on, one per delivery: a private Xvfb
// (openbox, and xcompmgr with KELO_BENCH_COMPOSITOR=1), the focused text window, the loopback
// stand-in service, private folders holding Kelo's settings file and encrypted key as a user's
// hold them, and Kelo itself (kelo_dictation_probe) started hidden as at login, with what it
// writes as it happens (probe_record.h).
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "probe_record.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings/user_crypto.h"
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"
#include "support/x11_query.h"

namespace kelo::bench {

inline constexpr const char* kSpoken =
    "Please write down that the meeting with the design team moves to Thursday afternoon, and "
    "that everyone should bring the latest figures.";
inline constexpr const char* kAnswer =
    "Please write down that the meeting with the design team moves to Thursday afternoon, and "
    "that everyone should bring the latest figures for the second quarter.";

class DeliveryBenchDesk {
  // First: the desktop outlives everything that runs on it.
  bool pasted_;
  testing::PrivateXServer x_;
  std::unique_ptr<testing::ChildProcess> compositor_;

 public:
  testing::TempDir home;

  // `pasted`: Kelo pastes (live typing off), and another program holds the clipboard before each
  // dictation; else Kelo types.
  explicit DeliveryBenchDesk(bool pasted) : pasted_(pasted) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
      problem = "needs the test sound server: run it under scripts/bench-env.sh";
      return;
    }
    display = x_.display();
    if (display.empty()) {
      problem = "Xvfb did not come up";
      return;
    }
    if (const char* compositor = std::getenv("KELO_BENCH_COMPOSITOR");
        compositor != nullptr && std::string(compositor) == "1") {
      compositor_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{"xcompmgr"},
          testing::ChildOptions{{{"DISPLAY", display}}, (home / "xcompmgr.log").string(), false});
    }
    for (const char* sub : {"config", "data", "runtime"}) {
      std::filesystem::create_directories(home / sub);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    target.emplace(display, (home / "target.log").string());
    if (!wait_until([&] { return target->focus_ins() > 0; }, 60s)) {
      problem = "the text window never got the focus";
    }
  }
  ~DeliveryBenchDesk() {
    // Kelo quits as at log-out, before the desktop it runs on goes.
    if (kelo_) {
      ::kill(kelo_->pid(), SIGTERM);
      if (!kelo_->wait_for(20s)) kelo_->stop();
    }
    record.reset();
  }
  DeliveryBenchDesk(const DeliveryBenchDesk&) = delete;
  DeliveryBenchDesk& operator=(const DeliveryBenchDesk&) = delete;

  // Kelo's settings and key as a returning user's, the window's first typed keys or paste from
  // another program, and the stand-in service warmed by uploads like `speech`. An error text, or
  // empty.
  std::string prepare(const std::filesystem::path& speech) {
    settings::SettingsStoreOptions options;
    const auto config = home / "config" / "com.kelo.app";
    const auto key = home / "data" / "com.kelo.app" / "keys" / "user.key";
    options.config_dir = [config]() -> util::Result<std::filesystem::path> { return config; };
    options.crypto = std::make_shared<settings::UserCrypto>(
        [key]() -> util::Result<std::filesystem::path> { return key; });
    const settings::SettingsStore store(options);
    settings::Settings stored = settings::default_settings();
    stored.transcription_mode = "cloud";
    stored.api_provider = "custom";
    stored.custom_api_url = stub_.url("/v1");
    stored.streaming_enabled = !pasted_;
    stored.automatic_update_checks = false;  // nothing leaves the machine
    if (auto saved = store.save_settings(stored); !saved) return "settings: " + saved.error();
    if (auto saved = store.store_provider_key("custom", "bench-key"); !saved) {
      return "key store: " + saved.error();
    }

    if (!pasted_) {
      // The window has taken typed keys from another program once, as a window the user works in
      // has: its own first handling of keys (some milliseconds of GTK in that process) is not
      // Kelo's.
      if (x_.run({"xdotool", "type", "--delay", "2", kUserTyped}) != 0) {
        return "xdotool could not type";
      }
      if (!wait_until([&] { return target->last_change().first == characters(kUserTyped); },
                      20s)) {
        return "the text window did not take typed keys from another program";
      }
      target->clear();
    }
    if (pasted_) {
      const auto text_file = home / "user-clipboard.txt";
      testing::write_file(text_file, kUserClipboard);
      owner_argv_ = {KELO_CLIPBOARD_PEER, "own", "--stay"};
      for (const char* t : {"UTF8_STRING", "TEXT", "COMPOUND_TEXT", "STRING", "text/plain",
                            "text/plain;charset=utf-8"}) {
        owner_argv_.push_back(std::string(t) + "=" + text_file.string());
      }
      // The window has pasted from another program once, as a window the user works in has: its
      // own first transfer of a selection (some milliseconds of GTK in that process) is not Kelo's.
      std::unique_ptr<testing::ChildProcess> owner;
      if (!offer_user_clipboard(owner)) return "the other program did not take the clipboard";
      if (x_.run({"xdotool", "key", "ctrl+v"}) != 0) return "xdotool could not paste";
      if (!wait_until(
              [&] {
                const auto text = target->text();
                return text && *text == kUserClipboard;
              },
              10s)) {
        return "the text window did not paste from another program";
      }
    }

    // The stand-in service has answered uploads of the same shape from another program, one per
    // worker thread of its pool, as a service in use has: the first dictation then pays only for
    // what is Kelo's. (A cold stub spends a few milliseconds more on its first upload.)
    for (int i = 0; i < 16; ++i) {
      testing::ChildProcess upload({"curl", "-s", "-o", "/dev/null", "-F", "model=warm-up", "-F",
                                    "file=@" + speech.string(), stub_.url(kServiceWarmUp)});
      if (upload.wait_for(10s) != 0) return "the stand-in service did not take an upload from curl";
    }
    return {};
  }

  // Starts Kelo hidden, as at login, and waits until its hotkey is ready. An error text, or empty.
  // Its configuration, data and runtime folders are its own; the caches of the system's libraries
  // (GStreamer's plugin registry, Mesa's shader cache, fontconfig) are the runner's, warm after a
  // first run as a user's are.
  std::string start_kelo() {
    const auto record_file = home / "record.txt";
    spawned = Clock::now();
    kelo_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{KELO_DICTATION_PROBE, "--autostart"},
        testing::ChildOptions{{{"DISPLAY", display},
                               {"GDK_BACKEND", "x11"},
                               {"XDG_CONFIG_HOME", (home / "config").string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                               {"KELO_BENCH_RECORD", record_file.string()}},
                              (home / "kelo-output.txt").string(),
                              false});
    record = std::make_unique<ProbeRecordReader>(record_file);
    const auto ready = record->log().wait_for("the hotkey is ready", 0, 120s);
    if (!ready) return "Kelo's hotkey did not get ready:\n" + record->log().tail(30);
    hotkey_ready_ms = ms_between(spawned, *ready);
    testing::XQuery x(display.c_str());
    std::optional<Window> found;
    for (const auto until = Clock::now() + 30s; !found && Clock::now() < until;) {
      found = x.find_window(kelo_->pid(), "overlay");
      if (!found) std::this_thread::sleep_for(50ms);
    }
    if (!found) return "Kelo's overlay window was not found";
    overlay = *found;
    return {};
  }

  // Another program takes the clipboard with a sentence, as a user's editor does after a copy.
  bool offer_user_clipboard(std::unique_ptr<testing::ChildProcess>& owner) {
    owner = std::make_unique<testing::ChildProcess>(
        owner_argv_, testing::ChildOptions{
                         {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}}, std::string(), false});
    return wait_until([&] { return clipboard_text() == kUserClipboard; }, 20s);
  }

  std::string problem;
  std::string display;
  std::optional<testing::TextTargetProcess> target;
  Clock::time_point spawned;
  double hotkey_ready_ms = 0;
  Window overlay = 0;
  std::unique_ptr<ProbeRecordReader> record;
  Marks stub_in, stub_out;  // around the stub's answer to each dictation's upload
  std::atomic<std::size_t> short_uploads{0};

 private:
  static constexpr const char* kUserClipboard = "A sentence the user copied before dictating.";
  static constexpr const char* kUserTyped = "A sentence the user typed before dictating.";

  static long characters(const std::string& ascii) { return static_cast<long>(ascii.size()); }
  static constexpr const char* kServiceWarmUp = "/warm-up";

  std::optional<std::string> clipboard_text() {
    const auto out = home / "clipboard-read.txt";
    testing::ChildProcess xclip({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
                                testing::ChildOptions{{{"DISPLAY", display}}, out.string(), true});
    if (xclip.wait_for(20s).value_or(-1) != 0) return std::nullopt;
    return testing::read_file(out);
  }

  std::vector<std::string> owner_argv_;
  testing::StubHttpServer stub_{
      [this](const testing::RecordedRequest& request, httplib::Response& res) {
        if (request.path == kServiceWarmUp) {
          res.set_content("{}", "application/json");
          return;
        }
        stub_in.mark();
        std::size_t audio = 0;
        for (const auto& part : request.parts) {
          if (part.name == "file") audio = part.content.size();
        }
        if (audio < 64000) ++short_uploads;  // under 2 s of 16 kHz 16-bit audio: not the dictation
        res.set_content(nlohmann::json{{"text", kAnswer}}.dump(), "application/json");
        stub_out.mark();
      }};
  std::unique_ptr<testing::ChildProcess> kelo_;
};

}  // namespace kelo::bench
