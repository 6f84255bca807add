// Live Parakeet dictation from the hotkey to the text in a window, with every part real but the
// recogniser: the X11 keyboard hook sees Alt+V held by xdotool on a private X server, the recording
// session records test.sh's virtual microphone through PulseAudio while two espeak-ng sentences
// play into it, the Silero detector cuts them apart, the resident server lifecycle starts the fake
// sherpa-onnx-like server (one answer per utterance) from a resource folder, and the committed
// pieces are typed through XTest into a GTK window while the key is still held. The settings come
// from the settings store in a private configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "core/app_handle.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_entry.h"
#include "dictation/session/session_services.h"
#include "dictation/streaming/live_parakeet.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/keyboard_simulator.h"
#include "engines/local_transcription.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "platform/paths.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/parakeet_models.h"
#include "support/private_x_server.h"
#include "support/scoped_env.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What is said, and what the fake server answers for each utterance.
constexpr const char* kFirst = "The first sentence is spoken now.";
constexpr const char* kSecond = "Then a second one follows it.";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Characters of UTF-8 text, as the window counts them.
long characters(const std::string& text) {
  long n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// When the window's text first had `length` characters (its "len" lines), if it had.
std::optional<std::chrono::steady_clock::time_point> first_reached(const TextTargetProcess& target,
                                                                   long length) {
  const std::string out = target.output();
  for (auto at = out.find("\nlen "); at != std::string::npos; at = out.find("\nlen ", at + 1)) {
    long n = 0;
    long long ns = 0;
    if (std::sscanf(out.c_str() + at + 1, "len %ld %lld", &n, &ns) == 2 && n == length) {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    }
  }
  return std::nullopt;
}

// The log as it stands after the `from`-th byte: this test's lines only.
std::string log_since(std::size_t from) {
  const std::string log = read_test_log();
  return from < log.size() ? log.substr(from) : std::string();
}

class ParakeetStreamingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    for (const char* program : {"Xvfb", "openbox", "xdotool", "espeak-ng", "sox", "paplay"}) {
      if (!program_on_path(program)) GTEST_SKIP() << program << " is missing";
    }
    (void)test_log_folder();
    log_start_ = read_test_log().size();
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());

    x_ = std::make_unique<PrivateXServer>();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not come up";
    target_ =
        std::make_unique<TextTargetProcess>(x_->display(), (dir_.path() / "target.log").string());
    ASSERT_TRUE(eventually([&] { return target_->focus_ins() > 0; }, 30s))
        << "the text window never got the focus: " << target_->output();

    save_settings();
    install_engine();
    wire_app();
  }

  void TearDown() override {
    if (!app_) return;
    // A test that failed half-way may leave the hotkey down and the session running: end it the
    // user's way and let it close before the runtime stops.
    if (state_ && state_->is_recording.load()) {
      (void)x_->run({"xdotool", "keyup", "alt+v"});
      (void)eventually([&] { return !state_->is_recording.load(); }, 60s);
      (void)eventually(
          [&] {
            return log_since(log_start_).find("Total processing duration from release") !=
                   std::string::npos;
          },
          60s);
    }
    const std::vector<std::string> running = app_->runtime().shut_down(10s);
    if (!running.empty()) {
      // Jobs still running use the handle: leave it to the process's end instead of destroying
      // it under them.
      ADD_FAILURE() << "jobs still running at the end: " << ::testing::PrintToString(running);
      (void)app_.release();
    }
    hook_.reset();
    engines::stop_parakeet_watchdog(*state_);
    engines::stop_parakeet_server(*state_);
  }

  // Local Parakeet with live preview, as the settings window would store it.
  void save_settings() {
    settings::Settings settings = settings::default_settings();
    settings.transcription_mode = "local";
    settings.local_engine = "parakeet";
    settings.model_name = "parakeet-v3";
    settings.local_acceleration = "cpu";
    settings.streaming_enabled = true;
    settings.hotkey = "Alt+V";
    const util::Status saved = settings::save_settings(settings);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The fake server under the server program's name in a resource folder, its flags beside it,
  // and small model files pinned by their digests where the model store keeps them.
  void install_engine() {
    const fs::path resource = dir_.path() / "resources";
    fs::create_directories(resource / "binaries");
    const fs::path program = resource / "binaries" / engines::kSherpaServerProgram;
    fs::copy_file(fs::path(KELO_TEST_SUPPORT_DIR) / "kelo_fake_parakeet_server", program);
    std::ofstream flags(program.string() + ".flags");
    // The readiness warm-up is the first request; each utterance then gets its own answer.
    for (const std::string flag :
         {"--plain-replies", "1", "--utterance-text", kFirst, "--utterance-text", kSecond, "--text",
          "unexpected utterance", "--record"}) {
      flags << flag << "\n";
    }
    flags << record_.string() << "\n";
    flags.close();

    auto local = platform::app_local_data_dir();
    ASSERT_TRUE(local.has_value());
    const fs::path models = engines::parakeet_model_dir(*local);
    fs::create_directories(models);
    config_.folders.resource_dir = [resource]() -> util::Result<fs::path> { return resource; };
    config_.folders.executable_dir = []() -> std::optional<fs::path> { return std::nullopt; };
    config_.load_settings = [] { return settings::load_settings(); };
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
      std::ofstream(models / name) << "small " << name << "\n";
    }
    kelo::testing::pin_parakeet_model_files(config_, models, "http://127.0.0.1:9/");
  }

  // What start-up does: the managed state, the hook with the session's entry points, typing
  // through XTest; the session's services are the product's, with the Parakeet engine pointed at
  // the resource folder above.
  void wire_app() {
    app_ = std::make_unique<core::AppHandle>(std::make_shared<util::Runtime>());
    auto ledger = std::make_shared<platform::InjectionLedger>();
    app_->manage<platform::InjectionLedger>(ledger);
    hook_ = std::make_shared<dictation::KeyboardHook>(
        platform::create_keyboard_hook_backend({x_->display(), ledger}));
    ASSERT_TRUE(dictation::set_hotkey(*hook_, "Alt+V"));
    app_->manage<dictation::KeyboardHook>(hook_);
    auto simulator = std::make_shared<dictation::KeyboardSimulator>(
        platform::create_keyboard_output({x_->display(), ledger}),
        platform::create_desktop_focus(x_->display()),
        [weak = std::weak_ptr<dictation::KeyboardHook>(hook_)](platform::VirtualKey key) {
          const auto alive = weak.lock();
          return alive && dictation::physically_held(*alive, key);
        });
    app_->manage<dictation::KeyboardSimulator>(simulator);
    app_->manage<dictation::ChordSender>(simulator);
    auto state = std::make_shared<app::AppState>(false);
    state_ = state;
    app::manage_app_state(*app_, state);

    auto services = std::make_shared<dictation::SessionServices>();
    services->live_streaming = [this](core::AppHandle& app, std::uint64_t generation,
                                      dictation::LiveSampleReceiver samples,
                                      dictation::StopFlag stop) {
      engines::StreamingRunOptions options;
      options.decode.ensure_server = [this](core::AppHandle& handle) {
        return engines::ensure_parakeet_server(handle, config_);
      };
      return dictation::run_live_parakeet_streaming(app, generation, std::move(samples),
                                                    std::move(stop), options);
    };
    services->transcribe_local = [this](core::AppHandle& app, std::string_view model,
                                        const fs::path& wav, std::string_view language,
                                        std::string_view dictionary, std::uint64_t generation) {
      engines::LocalTranscriptionConfig local;
      local.parakeet = [this](core::AppHandle& handle, const fs::path& file, std::string_view lang,
                              std::string_view dict, std::uint64_t g) {
        return engines::transcribe_wav_with_parakeet(handle, file, lang, dict, g, config_);
      };
      return engines::transcribe_locally(app, model, wav, language, dictionary, generation, local);
    };
    app_->manage<dictation::SessionServices>(services);

    const dictation::SessionEntryPoints session = dictation::session_entry_points();
    core::AppHandle& app = *app_;
    ASSERT_TRUE(dictation::register_cancel_callback(
        *hook_, [&app, escape = session.escape_pressed] { escape(app); }));
    ASSERT_TRUE(dictation::register_user_input_callback(
        *hook_, [&app] { dictation::on_physical_user_input(app); }));
    const util::Status started = dictation::start_keyboard_hook(
        *hook_, [&app, hotkey = session.hotkey_event](bool pressed) { hotkey(app, pressed); });
    ASSERT_TRUE(started) << started.error();
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(x_->run(args), 0) << "xdotool failed";
  }

  TempDir dir_;
  ScopedEnv env_;
  fs::path record_ = dir_.path() / "server-record.txt";
  std::size_t log_start_ = 0;
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<TextTargetProcess> target_;
  engines::ParakeetEngineConfig config_;
  std::unique_ptr<core::AppHandle> app_;
  std::shared_ptr<dictation::KeyboardHook> hook_;
  std::shared_ptr<app::AppState> state_;
};

TEST_F(ParakeetStreamingE2e, TwoSpokenSentencesAreTypedWhileTheKeyIsHeldAndOnceInTheEnd) {
  // The resident server, as the start-up warm-up brings it up.
  const util::Status ready = engines::ensure_parakeet_server(*app_, config_);
  ASSERT_TRUE(ready) << ready.error();

  // Two sentences with a clear pause between them, then silence to end the second.
  const fs::path first = make_speech_wav(dir_.path(), "first", kFirst, 0.5, 1.8);
  const fs::path second = make_speech_wav(dir_.path(), "second", kSecond, 0.0, 1.8);
  const fs::path spoken = dir_.path() / "spoken.wav";
  run_tool({"sox", first.string(), second.string(), spoken.string()});

  const std::string expected = std::string(kFirst) + " " + kSecond;
  xdotool({"keydown", "alt+v"});
  ASSERT_TRUE(eventually(
      [&] {
        return log_since(log_start_).find("Started event-driven Parakeet streaming worker") !=
               std::string::npos;
      },
      30s))
      << log_since(log_start_);

  ChildProcess player({"paplay", "-d", "virtspk", spoken.string()});
  ASSERT_EQ(player.wait_for(60s).value_or(-1), 0) << "paplay failed";
  const auto played = std::chrono::steady_clock::now();

  // Both pieces reach the window while the key is still down.
  const bool typed_live =
      eventually([&] { return target_->last_change().first == characters(expected); }, 60s);
  EXPECT_TRUE(state_->is_recording.load()) << "the recording ended before the release";
  const std::string live_log = log_since(log_start_);
  ASSERT_TRUE(typed_live) << "window length " << target_->last_change().first << "\n" << live_log;
  EXPECT_EQ(target_->text().value_or("<no answer>"), expected);
  EXPECT_EQ(occurrences(live_log, "Parakeet Endpoint decode: "), 2u) << live_log;
  // The first piece stood in the window while the second sentence was still being played (its
  // previews, lower-case without punctuation, are one character shorter).
  const auto first_typed = first_reached(*target_, characters(kFirst));
  ASSERT_TRUE(first_typed.has_value()) << target_->output();
  EXPECT_LT(*first_typed, played);
  EXPECT_EQ(live_log.find("Hotkey up"), std::string::npos);

  xdotool({"keyup", "alt+v"});
  ASSERT_TRUE(eventually(
      [&] {
        return log_since(log_start_).find("Total processing duration from release") !=
               std::string::npos;
      },
      90s))
      << log_since(log_start_);
  const std::string log = log_since(log_start_);
  EXPECT_NE(log.find("Reusing completed Parakeet streaming result"), std::string::npos) << log;
  EXPECT_EQ(log.find("Calling final transcription from WAV"), std::string::npos) << log;
  EXPECT_NE(log.find("recoveries=0"), std::string::npos) << log;
  // The server the warm-up started served the whole dictation.
  EXPECT_EQ(occurrences(log, "Starting Parakeet WebSocket server"), 1u) << log;
  // The final delivery found the text already typed: it stands there once.
  EXPECT_EQ(target_->text().value_or("<no answer>"), expected);
  EXPECT_EQ(target_->last_change().first, characters(expected));

  // The server saw its warm-up, then the previews and endpoints of the two utterances on one
  // connection, each request well formed.
  const std::string record = read_file(record_);
  EXPECT_EQ(occurrences(record, "start\n"), 2u) << record;
  EXPECT_GE(occurrences(record, "request rate=16000"), 3u) << record;
  EXPECT_EQ(occurrences(record, " ok=0"), 0u) << record;
}

}  // namespace
}  // namespace kelo::testing
