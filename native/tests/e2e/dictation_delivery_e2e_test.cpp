// A whole dictation on the test desktop, every part real except the recogniser: Kelo runs with
// the custom-server provider pointed at a loopback stand-in; xdotool holds Alt+V while espeak-ng
// speech plays into the virtual microphone; on release the recording is uploaded, the stand-in
// checks it carries speech and answers a known sentence, and the sentence must arrive in the GTK
// window that had the focus: typed (live preview on), then pasted with the earlier clipboard
// contents put back (live preview off), and kept encrypted in the history. With the focus moved to
// another window while the answer is pending, the text is left on the clipboard with a notice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "dictation/history/history_store.h"
#include "e2e/dictation_rig.h"
#include "settings/user_crypto.h"
#include "support/speech_audio.h"
#include "support/text_target_process.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "e2e-custom-key-7f3a";
constexpr const char* kSpoken = "Please type this sentence into the window for me.";
// What the stand-in answers: a known sentence, not what espeak said, so nothing can pass by a
// recogniser guessing it.
constexpr const char* kSentence = "Kelo typed this sentence into the focused window.";
constexpr const char* kEarlierClipboard = "earlier clipboard contents 4711";
constexpr double kPadBefore = 0.4;
constexpr double kPadAfter = 0.8;

// The lengths the entry went through after its last empty state, from the target's report.
std::vector<long> lengths_since_last_empty(const std::string& output) {
  std::vector<long> lengths;
  std::size_t at = 0;
  while ((at = output.find("len ", at)) != std::string::npos) {
    if (at == 0 || output[at - 1] == '\n') {
      const long length = std::strtol(output.c_str() + at + 4, nullptr, 10);
      if (length == 0) {
        lengths.clear();
      } else {
        lengths.push_back(length);
      }
    }
    at += 4;
  }
  return lengths;
}

std::string field(const TranscriptionCall& call, const std::string& name) {
  auto it = call.fields.find(name);
  return it == call.fields.end() ? "<missing>" : it->second;
}

class DictationE2EDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "needs test.sh's X server and sound server";
    }
    speech_ = make_speech_wav(dir_.path(), "spoken", kSpoken, kPadBefore, kPadAfter);
    auto wav = util::read_wav_pcm16(speech_);
    ASSERT_TRUE(wav.ok()) << wav.error();
    speech_seconds_ =
        static_cast<double>(wav->samples.size()) / wav->format.sample_rate - kPadBefore - kPadAfter;
    ASSERT_GT(speech_seconds_, 1.5) << "espeak-ng said too little";
  }

  std::string display() const { return std::getenv("DISPLAY"); }

  // Holds the hotkey from the start of the recording until the speech has played, then lets go
  // (first marking the release for the stand-in's answers).
  void speak_while_holding(KeloDesktop& kelo, std::atomic<bool>* released = nullptr) {
    ASSERT_TRUE(kelo::testing::speak_while_holding(kelo, speech_, released));
  }

  void expect_speech_upload(const TranscriptionCall& call, bool final_upload) {
    EXPECT_EQ(call.path, "/v1/audio/transcriptions");
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kApiKey);
    EXPECT_EQ(field(call, "model"), "e2e-whisper");
    EXPECT_EQ(field(call, "language"), "en");
    ASSERT_TRUE(call.has_file);
    EXPECT_EQ(call.audio.problem, "");
    EXPECT_GT(call.audio.rms, 0.01) << "the upload is (nearly) silent";
    EXPECT_GT(call.audio.peak, 0.1) << "the upload is (nearly) silent";
    if (final_upload) {
      // Trimmed to the speech with short margins by the voice-activity gate.
      EXPECT_GT(call.audio.seconds, 0.6 * speech_seconds_);
      EXPECT_LT(call.audio.seconds, speech_seconds_ + kPadBefore + kPadAfter + 1.5);
    } else {
      EXPECT_GT(call.audio.seconds, 0.5);
    }
  }

  std::vector<dictation::HistoryEntry> read_history(const KeloDesktop& kelo) {
    dictation::HistoryStoreOptions options;
    options.data_dir = [dir = kelo.data_dir()] { return util::Result<fs::path>(dir); };
    options.crypto = std::make_shared<settings::UserCrypto>(
        [key = kelo.data_dir() / "keys" / "user.key"] { return util::Result<fs::path>(key); });
    auto entries = dictation::HistoryStore(options).read_history();
    return entries ? *entries : std::vector<dictation::HistoryEntry>{};
  }

  TempDir dir_;
  fs::path speech_;
  double speech_seconds_ = 0.0;
};

TEST_F(DictationE2EDelivery, TypedThenPastedWithTheClipboardRestoredAndKeptEncrypted) {
  TextTargetProcess target(display(), (dir_ / "target.log").string(), "kelo-dictation-target");
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; }, 30s)) << target.output();

  // Before the release, the live preview's requests get no text, so what reaches the window in
  // the first run is typed by the final delivery.
  std::atomic<bool> released{false};
  TranscriptionStub stub(dir_.path(), [&](std::size_t, const TranscriptionCall&) {
    return released.load() ? std::string(kSentence) : std::string();
  });
  KeloDesktop kelo(dir_ / "kelo");
  auto settings = custom_server_settings(stub.base_url(), true);
  settings["api_key_custom"] = kApiKey;  // moved into the encrypted key store at the first load
  kelo.write_settings(settings);
  ASSERT_TRUE(kelo.start());
  ASSERT_TRUE(activate_window("kelo-dictation-target"));

  // Typed: live preview on, the final text reaches the window through the keyboard.
  speak_while_holding(kelo, &released);
  ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == 1; }, 90s)) << kelo.log();
  EXPECT_TRUE(eventually([&] { return target.text() == kSentence; }, 30s))
      << target.text().value_or("<no answer>") << "\n"
      << kelo.log();
  EXPECT_GT(lengths_since_last_empty(target.output()).size(), 5u) << "typed key by key";
  auto calls = stub.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().answer, kSentence);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    expect_speech_upload(calls[i], i + 1 == calls.size());
  }

  // Pasted: live preview off; the clipboard holds something of the user's beforehand.
  kelo.write_settings(custom_server_settings(stub.base_url(), false));
  target.clear();
  ASSERT_TRUE(eventually([&] { return target.text() == ""; }, 10s));
  ClipboardOwner earlier(dir_.path(), kEarlierClipboard);
  ASSERT_TRUE(eventually([&] { return read_clipboard(dir_.path()) == kEarlierClipboard; }, 15s));
  released = false;
  const std::size_t uploads_before = stub.answered();
  speak_while_holding(kelo, &released);
  ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == 2; }, 90s)) << kelo.log();
  EXPECT_TRUE(eventually([&] { return target.text() == kSentence; }, 30s))
      << target.text().value_or("<no answer>") << "\n"
      << kelo.log();
  EXPECT_EQ(lengths_since_last_empty(target.output()),
            std::vector<long>{static_cast<long>(std::string(kSentence).size())})
      << "pasted in one piece";
  calls = stub.calls();
  ASSERT_EQ(calls.size(), uploads_before + 1) << "no preview requests with live preview off";
  expect_speech_upload(calls.back(), true);
  EXPECT_TRUE(eventually([&] { return read_clipboard(dir_.path()) == kEarlierClipboard; }, 15s))
      << read_clipboard(dir_.path()).value_or("<no text on the clipboard>");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_clipboard(dir_.path()), kEarlierClipboard) << "the restore holds";

  // Both entries in the history, newest first, encrypted on disk.
  std::vector<dictation::HistoryEntry> history;
  EXPECT_TRUE(eventually(
      [&] {
        history = read_history(kelo);
        return history.size() == 2;
      },
      30s));
  for (const auto& entry : history) {
    EXPECT_EQ(entry.text, kSentence);
    EXPECT_EQ(entry.mode, "cloud");
    EXPECT_EQ(entry.engine, std::nullopt);
  }
  const std::string stored = read_file(kelo.data_dir() / "history.dpapi");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("focused window"), std::string::npos) << "history in the clear";
  EXPECT_EQ(stored.find("\"text\""), std::string::npos) << "history in the clear";
  EXPECT_FALSE(fs::exists(kelo.data_dir() / "history.json"));
  EXPECT_EQ(kelo.log().find("focused window"), std::string::npos) << "speech text in the log";
  EXPECT_EQ(read_file(kelo.config_dir() / "settings.json").find(kApiKey), std::string::npos);

  // No recording or preview file is left behind.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(kelo.recordings_dir()); }, 10s));
}

TEST_F(DictationE2EDelivery, FocusMovedDuringProcessingLeavesTheTextOnTheClipboard) {
  TextTargetProcess other(display(), (dir_ / "other.log").string(), "kelo-other-target");
  ASSERT_TRUE(eventually([&] { return other.focus_ins() > 0; }, 30s)) << other.output();
  TextTargetProcess target(display(), (dir_ / "target.log").string(), "kelo-dictation-target");
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; }, 30s)) << target.output();

  // The answer waits until the test has moved the focus.
  std::atomic<bool> answer_now{false};
  TranscriptionStub stub(dir_.path(), [&](std::size_t, const TranscriptionCall&) {
    eventually([&] { return answer_now.load(); }, 40s);
    return std::string(kSentence);
  });
  KeloDesktop kelo(dir_ / "kelo");
  auto settings = custom_server_settings(stub.base_url(), false);
  settings["api_key_custom"] = kApiKey;
  kelo.write_settings(settings);
  ASSERT_TRUE(kelo.start());
  ASSERT_TRUE(activate_window("kelo-dictation-target"));
  ClipboardOwner earlier(dir_.path(), kEarlierClipboard);
  ASSERT_TRUE(eventually([&] { return read_clipboard(dir_.path()) == kEarlierClipboard; }, 15s));

  speak_while_holding(kelo);
  ASSERT_TRUE(stub.wait_for_requests(1, 60s)) << kelo.log();
  const std::size_t other_focus = other.focus_ins();
  ASSERT_TRUE(activate_window("kelo-other-target"));
  ASSERT_TRUE(eventually([&] { return other.focus_ins() > other_focus; }, 15s));
  answer_now = true;
  ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == 1; }, 90s)) << kelo.log();

  EXPECT_NE(kelo.log().find("[WARN] [Paste] [#session-1] Focus changed; leaving text in clipboard "
                            "instead of pasting."),
            std::string::npos)
      << kelo.log();
  EXPECT_TRUE(eventually(
      [&] {
        return kelo.events().find("recording-state \"notice:focus-changed-copied\"\n") !=
               std::string::npos;
      },
      10s))
      << kelo.events();
  EXPECT_EQ(read_clipboard(dir_.path()), kSentence);
  std::this_thread::sleep_for(1500ms);  // well past the paste path's restore delay
  EXPECT_EQ(read_clipboard(dir_.path()), kSentence) << "the earlier contents are not put back";
  EXPECT_EQ(target.text(), "");
  EXPECT_EQ(other.text(), "");
  ASSERT_EQ(stub.calls().size(), 1u);
  expect_speech_upload(stub.calls().front(), true);
  std::vector<dictation::HistoryEntry> history;
  EXPECT_TRUE(eventually(
      [&] {
        history = read_history(kelo);
        return history.size() == 1;
      },
      30s));
  if (!history.empty()) {
    EXPECT_EQ(history.front().text, kSentence);
  }
}

}  // namespace
}  // namespace kelo::testing
