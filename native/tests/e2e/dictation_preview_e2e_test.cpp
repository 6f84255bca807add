// The live batch preview through the real hotkey session and the final delivery: Kelo runs with
// live preview on and the custom-server provider pointed at a loopback stand-in; while xdotool
// holds Alt+V and a long espeak-ng sentence plays into the virtual microphone, each preview
// request is answered with a longer text, which Kelo types into the focused GTK window; after the
// release the final request is answered with the final text, which must replace the previews so
// that the window holds exactly it after the text the user had written before. The previews are
// full of the hotkey's own letter, which is held down while they are typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "dictation/typing/typing_text.h"
#include "e2e/dictation_rig.h"
#include "support/speech_audio.h"
#include "support/text_target_process.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "e2e-custom-key-9c21";
// About eight seconds of speech: previews come 2 s after the start, then every 4 s, each only when
// new speech arrived since the last one, so this gives at least two rounds.
constexpr const char* kSpoken =
    "While I keep talking, the words should appear in the window a few at a time, and when I let "
    "go of the keys the finished sentence takes their place.";
const std::vector<std::string> kPreviews = {
    "Very vivid voices",
    "Very vivid voices have visited every village",
    "Very vivid voices have visited every village over several evenings, very relaxed",
};
constexpr const char* kFinal =
    "Very vivid voices visited every village; the final version removes everything else.";
// What the window holds before the dictation; it must stay as it is.
const std::string kBefore = "KEEP-END ";

class DictationE2EPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "needs test.sh's X server and sound server";
    }
  }
  TempDir dir_;
};

TEST_F(DictationE2EPreview, GrowingPreviewsAreTypedAndTheFinalTextReplacesThem) {
  const fs::path speech = make_speech_wav(dir_.path(), "spoken", kSpoken, 0.3, 1.0);
  TextTargetProcess target(std::getenv("DISPLAY"), (dir_ / "target.log").string(),
                           "kelo-preview-target", {.text = kBefore});
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; }, 30s)) << target.output();

  // Requests before the release are previews: each gets the next, longer text.
  std::atomic<bool> released{false};
  std::atomic<std::size_t> previews_answered{0};
  TranscriptionStub stub(dir_.path(), [&](std::size_t, const TranscriptionCall&) {
    if (released.load()) return std::string(kFinal);
    const std::size_t n = previews_answered.fetch_add(1);
    return kPreviews[std::min(n, kPreviews.size() - 1)];
  });
  KeloDesktop kelo(dir_ / "kelo");
  auto settings = custom_server_settings(stub.base_url(), true);
  settings["api_key_custom"] = kApiKey;
  kelo.write_settings(settings);
  ASSERT_TRUE(kelo.start());
  ASSERT_TRUE(activate_window("kelo-preview-target"));

  // What the window showed after the text before the dictation while the key was held, each
  // distinct text once, in order (the whole text when that was touched).
  std::vector<std::string> shown;
  auto watch = [&] {
    auto text = target.text(5s);
    if (!text || *text == kBefore) return;
    if (text->rfind(kBefore, 0) == 0) text->erase(0, kBefore.size());
    if (shown.empty() || shown.back() != *text) shown.push_back(*text);
  };
  std::size_t typed_previews = 0;  // answered and in the window at the release
  {
    HotkeyHold hold({"alt", "v"});
    ASSERT_TRUE(hold.pressed());
    ASSERT_TRUE(eventually([&] { return kelo.recordings_started() == 1; }, 30s)) << kelo.log();
    auto player = play_into_microphone(speech);
    const auto play_limit = std::chrono::steady_clock::now() + 60s;
    while (!player->wait_for(100ms) && std::chrono::steady_clock::now() < play_limit) watch();
    ASSERT_EQ(player->wait_for(0ms).value_or(-1), 0) << "paplay failed";
    // On a slow machine the second round may come after the speech: keep holding (in silence)
    // until two previews have been answered and the last one answered is in the window.
    auto two_previews_typed = [&] {
      watch();
      const std::size_t n = previews_answered.load();
      if (n < 2 || shown.empty() ||
          shown.back() !=
              dictation::canonical_preview_text(kPreviews[std::min(n, kPreviews.size()) - 1])) {
        return false;
      }
      typed_previews = n;
      return true;
    };
    ASSERT_TRUE(eventually(two_previews_typed, 60s))
        << previews_answered.load() << " previews; the window showed:\n"
        << ::testing::PrintToString(shown) << "\nnow: " << target.text().value_or("<no answer>")
        << "\n"
        << kelo.log() << kelo.events();
    released = true;
    hold.release();
  }
  ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == 1; }, 90s)) << kelo.log();
  EXPECT_TRUE(eventually([&] { return target.text() == kBefore + kFinal; }, 30s))
      << target.text().value_or("<no answer>") << "\n"
      << kelo.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(target.text(), kBefore + kFinal) << "nothing typed after the final text";

  // The uploads: previews of the whole recording so far (each longer than the one before), then
  // the final recording. A preview cycle that was on its way at the release may come after it
  // and is answered like the final request; it is never typed once the recording has stopped.
  std::vector<double> preview_seconds;
  std::size_t finals = 0;
  for (const auto& call : stub.calls()) {
    EXPECT_EQ(call.path, "/v1/audio/transcriptions");
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kApiKey);
    ASSERT_TRUE(call.has_file);
    EXPECT_EQ(call.audio.problem, "");
    EXPECT_GT(call.audio.rms, 0.01) << "the upload is (nearly) silent";
    EXPECT_GT(call.audio.peak, 0.1) << "the upload is (nearly) silent";
    if (call.answer == kFinal) {
      ++finals;
    } else {
      preview_seconds.push_back(call.audio.seconds);
    }
  }
  EXPECT_GE(typed_previews, 2u) << "at least two preview rounds";
  EXPECT_EQ(preview_seconds.size(), previews_answered.load());
  EXPECT_GE(finals, 1u);
  EXPECT_TRUE(std::is_sorted(preview_seconds.begin(), preview_seconds.end()))
      << "each preview is the whole recording so far";

  // Every preview answered was typed in the preview form, in order, before the final text; the
  // window only ever grew towards the last one (a poll may catch a preview half typed).
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < typed_previews; ++i) {
    const std::string form =
        dictation::canonical_preview_text(kPreviews[std::min(i, kPreviews.size() - 1)]);
    if (expected.empty() || expected.back() != form) expected.push_back(form);
  }
  std::vector<std::string> complete;
  for (const auto& text : shown) {
    EXPECT_EQ(expected.back().rfind(text, 0), 0u) << "'" << text << "' is no preview so far";
    if (std::find(expected.begin(), expected.end(), text) != expected.end()) {
      complete.push_back(text);
    }
  }
  EXPECT_EQ(complete, expected);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(kelo.recordings_dir()); }, 30s))
      << "the preview file and the recording are deleted";
}

}  // namespace
}  // namespace kelo::testing
