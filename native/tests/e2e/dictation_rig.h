// The desktop dictation rig for end-to-end tests under test.sh (Xvfb + openbox, PulseAudio with
// the null sink "virtspk" whose monitor is the default source "virtmic"):
// - `KeloDesktop`: Kelo started with private XDG folders and a settings file of the test's
//   choosing; its diagnostics log and overlay events (kelo_overlay_event_tap) are read back.
// - `TranscriptionStub`: a loopback stand-in for an OpenAI-compatible transcription service that
//   inspects every uploaded recording (format, length, loudness) and answers what the test says.
// - `HotkeyHold`, `play_into_microphone`: xdotool holds the hotkey while a WAV plays into the
//   virtual microphone, as a user holds it while speaking.
// - `ClipboardOwner`, `read_clipboard`, `activate_window`: the clipboard through xclip, the focus
//   through xdotool.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "util/wav_pcm16.h"

namespace kelo::testing {

using namespace std::chrono_literals;

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a tool to its end; its exit code, or -1 when it did not end within the limit.
inline int run_quietly(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = 30s) {
  ChildProcess child(argv);
  return child.wait_for(limit).value_or(-1);
}

inline int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_quietly(args);
}

// Gives the keyboard focus to the window titled exactly `title` (through the window manager, as a
// click on it would). Tried again after a moment: a window that goes away while xdotool looks at
// the window list (another program quitting) makes it fail.
inline bool activate_window(const std::string& title) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(500ms);
    if (xdotool({"search", "--sync", "--name", "^" + title + "$", "windowactivate", "--sync"}) ==
        0) {
      return true;
    }
  }
  return false;
}

// Plays a WAV into the virtual microphone; the process ends when the last sample was played.
inline std::unique_ptr<ChildProcess> play_into_microphone(const std::filesystem::path& wav) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"paplay", "--device=virtspk", wav.string()});
}

// Presses the hotkey (xdotool keydown, each key in turn) and keeps it held until release() or the
// end of the scope.
class HotkeyHold {
 public:
  explicit HotkeyHold(std::vector<std::string> keys) : keys_(std::move(keys)) {
    std::vector<std::string> args;
    for (const auto& key : keys_) args.insert(args.end(), {"keydown", key});
    pressed_ = xdotool(args) == 0;
  }
  ~HotkeyHold() { release(); }
  HotkeyHold(const HotkeyHold&) = delete;
  HotkeyHold& operator=(const HotkeyHold&) = delete;

  bool pressed() const { return pressed_; }
  void release() {
    if (released_) return;
    released_ = true;
    std::vector<std::string> args;
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it)
      args.insert(args.end(), {"keyup", *it});
    xdotool(args);
  }

 private:
  std::vector<std::string> keys_;
  bool pressed_ = false;
  bool released_ = false;
};

// Holds the CLIPBOARD with the given text, as another application would (xclip in the foreground
// until another owner takes the selection or the scope ends).
class ClipboardOwner {
 public:
  ClipboardOwner(const std::filesystem::path& folder, const std::string& text) {
    const auto file = folder / "clipboard-owner.txt";
    write_file(file, text);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "xclip", "-quiet", "-selection", "clipboard", "-i", file.string()});
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// The CLIPBOARD's text (UTF8_STRING), or none when no owner offers text.
inline std::optional<std::string> read_clipboard(const std::filesystem::path& folder) {
  const auto out = folder / "clipboard-read.txt";
  ChildProcess child({"xclip", "-o", "-selection", "clipboard"},
                     ChildOptions{{}, out.string(), true});
  if (child.wait_for(15s).value_or(-1) != 0) return std::nullopt;
  return read_file(out);
}

// What the stub found in an uploaded recording.
struct UploadedAudio {
  std::string problem;  // empty when it is a 16 kHz mono 16-bit WAV
  double seconds = 0.0;
  double rms = 0.0;   // of the whole recording, full scale 1.0
  double peak = 0.0;  // full scale 1.0
};

inline UploadedAudio inspect_uploaded_wav(const std::filesystem::path& scratch,
                                          const std::string& bytes) {
  UploadedAudio audio;
  write_file(scratch, bytes);
  auto wav = util::read_wav_pcm16(scratch);
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);
  if (!wav) {
    audio.problem = "not a 16-bit WAV: " + wav.error();
    return audio;
  }
  if (wav->format.channels != 1 || wav->format.sample_rate != 16000) {
    audio.problem = "not 16 kHz mono: " + std::to_string(wav->format.channels) + " channels at " +
                    std::to_string(wav->format.sample_rate) + " Hz";
  }
  const auto& samples = wav->samples;
  audio.seconds = static_cast<double>(samples.size()) / 16000.0;
  double sum = 0.0;
  for (std::int16_t v : samples) {
    const double x = v / 32768.0;
    sum += x * x;
    audio.peak = std::max(audio.peak, std::abs(x));
  }
  audio.rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
  return audio;
}

// One request the stub answered.
struct TranscriptionCall {
  std::chrono::steady_clock::time_point arrived;
  std::string path;
  std::string authorization;
  std::map<std::string, std::string> fields;  // the text parts (model, language, prompt)
  bool has_file = false;
  UploadedAudio audio;
  std::string answer;
};

// A loopback OpenAI-compatible transcription service ("/v1/audio/transcriptions"): each upload is
// inspected, then `answer(index, call)` (called on the server's thread; it may wait) gives the
// text of the JSON reply {"text": ...}.
class TranscriptionStub {
 public:
  using Answer = std::function<std::string(std::size_t index, const TranscriptionCall& call)>;

  TranscriptionStub(const std::filesystem::path& scratch_folder, Answer answer)
      : scratch_(scratch_folder), answer_(std::move(answer)) {
    server_ = std::make_unique<StubHttpServer>(
        [this](const RecordedRequest& request, httplib::Response& response) {
          respond(request, response);
        });
  }

  std::string base_url() const { return server_->url("/v1"); }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<TranscriptionCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until n requests have arrived (answered or not).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    return server_->wait_for_requests(n, limit);
  }

 private:
  void respond(const RecordedRequest& request, httplib::Response& response) {
    TranscriptionCall call;
    call.arrived = std::chrono::steady_clock::now();
    call.path = request.path;
    call.authorization = request.header("Authorization");
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = next_index_++;
    }
    for (const auto& part : request.parts) {
      if (part.name == "file") {
        call.has_file = true;
        call.audio = inspect_uploaded_wav(scratch_ / ("upload-" + std::to_string(index) + ".wav"),
                                          part.content);
      } else {
        call.fields[part.name] = part.content;
      }
    }
    call.answer = answer_(index, call);
    response.set_content(nlohmann::json{{"text", call.answer}}.dump(), "application/json");
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::filesystem::path scratch_;
  Answer answer_;
  mutable std::mutex mutex_;
  std::size_t next_index_ = 0;
  std::vector<TranscriptionCall> calls_;
  std::unique_ptr<StubHttpServer> server_;  // last: stopped before the members it calls on
};

// Kelo (the event-tap build, KELO_OVERLAY_EVENT_TAP) with private config, data and runtime
// folders under `folder`.
class KeloDesktop {
 public:
  explicit KeloDesktop(std::filesystem::path folder) : folder_(std::move(folder)) {
    for (const char* sub : {"config", "data", "runtime"}) {
      std::filesystem::create_directories(folder_ / sub);
    }
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directories(config_dir());
  }
  ~KeloDesktop() { stop(); }
  KeloDesktop(const KeloDesktop&) = delete;
  KeloDesktop& operator=(const KeloDesktop&) = delete;

  // An extra variable for the next start (the event tap reads its test options from them).
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  std::filesystem::path config_dir() const { return folder_ / "config" / "com.kelo.app"; }
  std::filesystem::path data_dir() const { return folder_ / "data" / "com.kelo.app"; }
  std::filesystem::path recordings_dir() const {
    return folder_ / "runtime" / "com.kelo.app" / "recordings";
  }
  std::filesystem::path log_path() const { return data_dir() / "logs" / "kelo_diagnostics.log"; }
  std::string log() const { return read_file(log_path()); }
  std::string events() const { return read_file(folder_ / "overlay-events.txt"); }

  // Replaces settings.json whole (a rename, so Kelo never reads half a file). Every session loads
  // the settings afresh, so a change applies from the next dictation.
  void write_settings(const nlohmann::json& settings) const {
    const auto temporary = config_dir() / "settings.json.test";
    write_file(temporary, settings.dump(2));
    std::filesystem::rename(temporary, config_dir() / "settings.json");
  }

  // Starts Kelo hidden and waits until its hotkey is ready and, with `pages`, both pages are
  // loaded (a dictation needs only the hotkey: as at a log-in, the user may speak at once).
  ::testing::AssertionResult start(std::chrono::milliseconds limit = 180s, bool pages = true) {
    std::map<std::string, std::string> env = {
        {"XDG_CONFIG_HOME", (folder_ / "config").string()},
        {"XDG_DATA_HOME", (folder_ / "data").string()},
        {"XDG_CACHE_HOME", (folder_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
        {"KELO_TEST_EVENT_LOG", (folder_ / "overlay-events.txt").string()},
    };
    env.insert(extra_env_.begin(), extra_env_.end());
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KELO_OVERLAY_EVENT_TAP, "--minimized"},
        ChildOptions{env, (folder_ / "kelo-output.txt").string(), false});
    const bool ready = eventually(
        [&] {
          const std::string text = log();
          return text.find("Keyboard hook installed; the hotkey is ready") != std::string::npos &&
                 (!pages || (text.find("Page loaded in window main") != std::string::npos &&
                             text.find("Page loaded in window overlay") != std::string::npos));
        },
        limit);
    if (ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Kelo did not get ready. Log:\n"
                                         << log() << "\nOutput:\n"
                                         << read_file(folder_ / "kelo-output.txt");
  }

  void stop() {
    if (child_) child_->stop();
  }
  // Quits Kelo as the desktop does at log-out (SIGTERM) and waits for its exit code.
  std::optional<int> quit(std::chrono::milliseconds limit = 30s) {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), SIGTERM);
    return child_->wait_for(limit);
  }

  // The number of sessions that reached their end ("Total processing duration").
  std::size_t finished_sessions() const {
    return count_of(log(), "Total processing duration from release = ");
  }
  std::size_t recordings_started() const {
    return count_of(events(), "recording-state \"recording\"\n");
  }

 private:
  std::filesystem::path folder_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<ChildProcess> child_;
};

// Holds the hotkey from the start of a recording until `speech` has played into the virtual
// microphone, then lets go (first setting `released`, when given, for the stub's answers).
inline ::testing::AssertionResult speak_while_holding(const KeloDesktop& kelo,
                                                      const std::filesystem::path& speech,
                                                      std::atomic<bool>* released = nullptr) {
  const std::size_t recordings = kelo.recordings_started();
  HotkeyHold hold({"alt", "v"});
  if (!hold.pressed()) return ::testing::AssertionFailure() << "xdotool could not press the hotkey";
  if (!eventually([&] { return kelo.recordings_started() > recordings; }, 30s)) {
    return ::testing::AssertionFailure() << "the recording did not start\n" << kelo.log();
  }
  auto player = play_into_microphone(speech);
  if (player->wait_for(60s).value_or(-1) != 0) {
    return ::testing::AssertionFailure() << "paplay failed";
  }
  if (released != nullptr) released->store(true);
  hold.release();
  return ::testing::AssertionSuccess();
}

// Settings for the custom-server provider at `base_url`, nothing else that could reach outside
// (no local fall-back, no update check, no sounds).
inline nlohmann::json custom_server_settings(const std::string& base_url, bool live_preview) {
  return nlohmann::json{
      {"transcription_mode", "cloud"},     {"api_provider", "custom"},
      {"custom_api_url", base_url},        {"custom_model_name", "e2e-whisper"},
      {"streaming_enabled", live_preview}, {"language", "en"},
      {"cloud_fallback_enabled", false},   {"automatic_update_checks", false},
      {"overlay_sounds", false},
  };
}

}  // namespace kelo::testing
