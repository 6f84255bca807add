// A whole session over fakes: the recorder over the fake audio host, the fake shell with its
// overlay window (its UI queue drained by a pump thread), a fake clock, scripted engines, the
// fake clipboard, keyboard output and focus. Every event is recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_test_support.h"
#include "../typing/typing_fixture.h"
#include "core/app_handle.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/audio_services.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/hotkey_session.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_ending.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard_hook.h"
#include "platform/fake/fake_shell.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelo::testing {

using namespace std::chrono_literals;

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test_log_folder();
    env_data_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", env_data_->path().c_str(), 1);

    app.manage<dictation::SessionState>(state);
    audio->host = host;
    audio->recorder.start_timeout = 5s;
    audio->recorder.stop_tail = 0ms;
    app.manage<dictation::AudioServices>(audio);
    microphone = host->add_device({.name = std::string("Fake Microphone")}, true);

    platform::WindowSpec overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    (void)shell->create_window(overlay);
    app.manage<platform::DesktopShell>(shell);
    pump_ = std::thread([this] {
      while (!stop_pump_.load()) {
        shell->drain_ui();
        std::this_thread::sleep_for(1ms);
      }
    });

    settings = settings::default_settings();
    settings.api_key = util::SecretString("test-key");
    services->load_settings = [this]() -> util::Result<settings::Settings> {
      std::lock_guard lock(mutex_);
      if (settings_error) return util::fail(*settings_error);
      return settings::clone_settings(settings);
    };
    services->now = [this] { return base_ + std::chrono::milliseconds(clock_ms.load()); };
    services->recordings_dir = [this]() -> util::Result<std::filesystem::path> {
      return recordings.path();
    };
    services->local_data_dir = [this]() -> util::Result<std::filesystem::path> {
      return data.path();
    };
    services->transcribe_cloud = [this](core::AppHandle&,
                                        const engines::CloudTranscriptionRequest& request,
                                        std::stop_token stop) -> util::Result<std::string> {
      {
        std::lock_guard lock(mutex_);
        cloud_calls.push_back(std::string(request.wav_path));
        cloud_selected.push_back(std::string(request.selected_text));
      }
      if (cloud_hangs) {
        while (!stop.stop_requested() && !cloud_release.load()) std::this_thread::sleep_for(1ms);
        if (stop.stop_requested()) return util::fail("stopped");
      }
      std::lock_guard lock(mutex_);
      return cloud_answer;
    };
    services->transcribe_local = [this](core::AppHandle&, std::string_view model,
                                        const std::filesystem::path&, std::string_view,
                                        std::string_view, std::uint64_t) {
      std::lock_guard lock(mutex_);
      local_models.emplace_back(model);
      return local_answer;
    };
    services->gate = [this](const std::filesystem::path& wav,
                            const std::string&) -> util::Result<bool> {
      std::lock_guard lock(mutex_);
      gated.push_back(wav);
      return gate_answer;
    };
    services->live_streaming = [this](core::AppHandle&, std::uint64_t generation,
                                      dictation::LiveSampleReceiver samples,
                                      dictation::StopFlag stop) {
      const LiveRun run = live_run.load();
      // The recording's samples until the recorder ends; a hanging run waits for its stop.
      bool closed = false;
      while (!stop->load() && !(closed && run != LiveRun::kHang) && !tearing_down_.load()) {
        if (closed) {
          std::this_thread::sleep_for(1ms);
        } else {
          closed = samples.recv_for(5ms).status == util::RecvStatus::Closed;
        }
      }
      if (stop->load()) ++live_stops;
      if (run == LiveRun::kThrow) throw std::runtime_error("the engine went away");
      std::lock_guard lock(mutex_);
      dictation::StreamingResult result = live_result;
      result.session = generation;
      return result;
    };
    services->timings.notice_hide = 60ms;
    services->timings.hide_backstop = 30ms;
    app.manage<dictation::SessionServices>(services);

    app.manage<dictation::KeyboardSimulator>(typing.simulator);
    app.manage<dictation::ChordSender>(typing.simulator);
    typing.focus->set_layout({"de", "", "German"});
    clipboard_access->clipboard = clipboard;
    clipboard_access->timing.paste_settle = 20ms;
    clipboard_access->timing.restore_pause = 1ms;
    app.manage<dictation::ClipboardAccess>(clipboard_access);
    app.manage<dictation::KeyboardHook>(hook);

    for (const char* event :
         {"recording-state", "hide-overlay-requested", "overlay-preferences",
          "selection-context-active", "streaming-degraded", "history-updated"}) {
      app.events().listen(event, [this, name = std::string(event)](const nlohmann::json& payload) {
        events.add(name, payload);
      });
    }
  }

  void TearDown() override {
    tearing_down_.store(true);  // a hanging live worker that nothing stopped ends too
    (void)app.runtime().shut_down(10s);
    stop_pump_.store(true);
    pump_.join();
    state->recorder.clear_poison();
    (void)dictation::finish_audio_recorder(state->recorder, dictation::RecorderCommand::Cancel);
    ::unsetenv("XDG_DATA_HOME");
  }

  // --- driving
  void press() { dictation::handle_hotkey_event(app, true); }
  // The only microphone, slow to start. Before any thread speaks into it.
  void use_slow_microphone() {
    host->devices.clear();
    host->default_device =
        host->add_device({.name = std::string("Slow"), .start_delay = 500ms}, true);
  }
  // A press on a thread of its own, given back once its recorder start is under way.
  std::thread press_into_recorder_start() {
    std::thread pressing([this] { press(); });
    EXPECT_TRUE(
        kelo::testing::eventually([&] { return state->recorder_start_in_progress.load(); }));
    return pressing;
  }
  // A press on a thread of its own, which writes its id into `tid` first: a test holding a lock
  // of the session sees it wait there.
  std::thread press_on_thread(std::atomic<long>& tid) {
    return std::thread([this, &tid] {
      tid = ::syscall(SYS_gettid);
      press();
    });
  }
  void release_after(int ms) {
    speak();
    clock_ms += ms;
    dictation::handle_hotkey_event(app, false);
  }
  // A quarter second of a tone.
  static std::vector<std::int16_t> tone() {
    std::vector<std::int16_t> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    return samples;
  }
  // A quarter second of a tone into the running recording (none when nothing captures).
  void speak() {
    const auto samples = tone();
    if (host->default_device)
      (void)host->default_device->push(std::span<const std::int16_t>(samples));
  }
  // The user speaks all along, so a recorder stopped right after its start has audio in its
  // tail: each stream hears the tone as it starts (however late this thread runs on a loaded
  // machine), then the thread's. Ends with the returned thread.
  std::jthread keep_talking() {
    audio->recorder.stop_tail = 100ms;
    auto device = host->default_device;
    if (device) device->hear_at_start(tone());
    return std::jthread([this, device](std::stop_token stop) {
      while (!stop.stop_requested()) {
        speak();
        std::this_thread::sleep_for(2ms);
      }
      if (device) device->hear_at_start({});
    });
  }
  // A whole dictation: held for `ms`, then released; waits for the finalizer to close.
  void dictate(int ms = 1200) {
    press();
    release_after(ms);
  }
  bool wait_closed(std::size_t count = 1) {
    return wait_for_log_count("Total processing duration from release", count);
  }
  bool wait_for_log_count(const std::string& needle, std::size_t count,
                          std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_occurrences(read_test_log(), needle) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& payload : events.payloads("recording-state")) out.push_back(payload);
    return out;
  }
  // The overlay's last state once it is `value` (the closing emits it right after its log line).
  std::string last_state(const std::string& value, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = states();
      if (!all.empty() && all.back() == value) return value;
      std::this_thread::sleep_for(2ms);
    }
    auto all = states();
    return all.empty() ? std::string() : all.back();
  }
  nlohmann::json last_hide(std::size_t count) {
    if (!events.wait_for("hide-overlay-requested", count, 5s)) return nullptr;
    return events.payloads("hide-overlay-requested").back();
  }
  bool escape_armed() { return hook->state().escape_cancel_armed.load(); }
  // The one session was stopped and transcribed: no stop error, no cancelled recorder.
  void expect_transcribed_as_a_stop() {
    ASSERT_TRUE(wait_closed());
    EXPECT_EQ(cloud_calls.size(), 1u);
    EXPECT_TRUE(state->recorder.lock()->idle());
    EXPECT_FALSE(escape_armed());
    const auto all = states();
    EXPECT_EQ(std::find(all.begin(), all.end(), "error:Recording stop error"), all.end());
    const auto log = flush_test_log();
    EXPECT_EQ(count_occurrences(log, "Finalizing recording session"), 1u);
    EXPECT_EQ(log.find("Failed to stop recording"), std::string::npos);
    EXPECT_EQ(log.find("recorder cancelled"), std::string::npos);
  }
  std::filesystem::path recording_of(std::uint64_t generation) {
    return recordings.path() /
           ("kelo-rec-" + std::to_string(::getpid()) + "-" + std::to_string(generation) + ".wav");
  }
  // Waits until the overlay's window reaches the wanted visibility.
  bool wait_overlay_visible(bool visible, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shell->window("overlay").visible == visible) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void set_settings(const std::function<void(settings::Settings&)>& change) {
    std::lock_guard lock(mutex_);
    change(settings);
  }

  std::shared_ptr<util::Runtime> runtime = std::make_shared<util::Runtime>();
  core::AppHandle app{runtime};
  std::shared_ptr<dictation::SessionState> state = std::make_shared<dictation::SessionState>(false);
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<platform::FakeAudioDevice> microphone;
  std::shared_ptr<dictation::AudioServices> audio = std::make_shared<dictation::AudioServices>();
  std::shared_ptr<platform::FakeShell> shell = std::make_shared<platform::FakeShell>();
  std::shared_ptr<dictation::SessionServices> services =
      std::make_shared<dictation::SessionServices>();
  dictation::testing::TypingFixture typing;
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<dictation::ClipboardAccess> clipboard_access =
      std::make_shared<dictation::ClipboardAccess>();
  std::shared_ptr<dictation::KeyboardHook> hook =
      std::make_shared<dictation::KeyboardHook>(std::make_unique<platform::FakeKeyboardHook>());
  EventLog events;
  TempDir recordings;
  TempDir data;

  settings::Settings settings;
  std::optional<std::string> settings_error;
  std::atomic<long> clock_ms{0};
  util::Result<std::string> cloud_answer = std::string("Hello from the cloud.");
  util::Result<std::string> local_answer = std::string("Hello from here.");
  util::Result<bool> gate_answer = true;
  // The live Parakeet worker: answers `live_result` (stamped with its session) once the
  // recording ends, hangs until its stop flag, or throws, so its channel closes without a result.
  enum class LiveRun { kAnswer, kHang, kThrow };
  std::atomic<LiveRun> live_run{LiveRun::kAnswer};
  dictation::StreamingResult live_result;
  std::atomic<int> live_stops{0};        // runs that ended on their stop flag
  std::atomic<bool> cloud_hangs{false};  // the call waits for its stop or cloud_release
  std::atomic<bool> cloud_release{false};
  std::vector<std::string> cloud_calls;
  std::vector<std::string> cloud_selected;
  std::vector<std::string> local_models;
  std::vector<std::filesystem::path> gated;

  std::mutex mutex_;

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
  std::atomic<bool> tearing_down_{false};
  std::unique_ptr<TempDir> env_data_;
};

}  // namespace kelo::testing
