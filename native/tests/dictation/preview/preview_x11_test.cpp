// The batch preview typing on a real X server: a stub engine's growing previews reach a GTK entry
// through Kelo's XTest output, and the final text then replaces them exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dictation/preview/batch_preview.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/guarded_typing.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_output.h"
#include "support/eventually.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"

using kelo::testing::eventually;

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;

// Types three growing previews into a real text entry and then lets the final delivery correct
// them. Audio, speech check, cloud engine and clock are fakes, while the typing service keeps its
// default and goes through the guarded typing to the X server. The loop's own pauses serve as
// checkpoints: the sleep fake waits until the entry shows the latest preview before it moves the
// clock. The third checkpoint also stops the recording, which lets the loop return. The target
// window must have the focus before the session's start window is captured, since typing is tied
// to that window.
TEST(BatchPreviewX11, GrowingPreviewsAreTypedAndTheFinalTextReplacesThem) {
  for (const char* program : {"Xvfb", "openbox"}) {
    if (!kelo::testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
  }
  kelo::testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not come up";
  kelo::testing::TextTargetProcess target(x.display(), (x.folder() / "target.log").string(),
                                          "kelo-preview-target");
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; })) << target.output();

  auto ledger = std::make_shared<platform::InjectionLedger>();
  platform::KeyboardOutputOptions output{x.display(), ledger};
  output.keycode_reuse_delay = 1s;
  output.keycode_restore_delay = 1s;
  auto simulator = std::make_shared<KeyboardSimulator>(platform::create_keyboard_output(output),
                                                       platform::create_desktop_focus(x.display()),
                                                       [](platform::VirtualKey) { return false; });
  auto session = std::make_shared<SessionState>(false);
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage(session);
  app.manage(simulator);
  constexpr std::uint64_t kGeneration = 1;
  // The loop and the final typing are both called with this number, so the session has to carry it
  // for them to count as current.
  session->session_generation = kGeneration;
  session->is_recording = true;
  *session->start_window.lock() = capture_foreground_target(simulator->focus());

  // Each preview of the stub engine adds words; the fake clock moves on at every pause.
  const std::vector<std::string> previews = {
      "Привет,",
      "Привет, это проверка",
      "Привет, это проверка живого предпросмотра.",
  };
  kelo::testing::TempDir folder;
  std::int64_t now_ms = 0;
  // Filled inside the sleep fake and compared again after the loop, so a preview that was never
  // checked shows up as a missing entry.
  std::vector<std::string> seen;  // what the entry held at each pause after a preview
  // Counts the engine's answers and is also the index of the next one; at() throws if the loop
  // asks a fourth time.
  std::size_t typed = 0;
  auto services = std::make_shared<PreviewServices>();
  services->load_settings = [] {
    auto s = settings::default_settings();
    s.transcription_mode = "cloud";
    s.language = "ru";
    return util::Result<settings::Settings>(std::move(s));
  };
  services->snapshot = [&now_ms](core::AppHandle&) -> util::Result<AudioSnapshot> {
    AudioSnapshot snap;
    // The audio only has to grow with the clock, 16 samples per millisecond; what it contains does
    // not matter, as the speech check below says yes to everything.
    snap.samples.assign(static_cast<std::size_t>(now_ms * 16), 0.25f);
    return snap;
  };
  services->has_speech = [](std::span<const float>, std::uint32_t) { return true; };
  services->preview_folder = [&folder] {
    return util::Result<std::filesystem::path>(folder.path());
  };
  services->transcribe_cloud =
      [&](core::AppHandle&, engines::OwnedCloudTranscriptionRequest,
          std::chrono::milliseconds) -> std::optional<util::Result<std::string>> {
    return util::Result<std::string>(previews.at(typed++));
  };
  services->sleep = [&](std::chrono::milliseconds pause) {
    // The first pause comes before any answer and has nothing to check. Comparing the two counts
    // makes each preview be checked once, however many pauses follow it.
    if (typed > 0 && seen.size() < typed) {
      // The entry is compared with the canonical form of the engine's text, because that is the
      // form the loop types.
      const std::string expected = canonical_preview_text(previews.at(typed - 1));
      EXPECT_TRUE(eventually([&] { return target.text() == expected; }))
          << target.text().value_or("<no answer>");
      seen.push_back(target.text().value_or(""));
    }
    now_ms += pause.count();
    // Reached only after the last preview has been checked, so the recording cannot stop before
    // its text had time to arrive.
    if (typed == previews.size()) session->is_recording = false;
  };
  app.manage(services);

  run_batch_live_preview(app, kGeneration);
  // Must hold before the loop below, which indexes seen by the position in previews.
  ASSERT_EQ(seen.size(), previews.size());
  for (std::size_t i = 0; i < previews.size(); ++i) {
    EXPECT_EQ(seen[i], canonical_preview_text(previews[i]));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // The final delivery: keyboard reconciliation after the recording stopped.
  const std::string final_text = "Привет! Это проверка живого предпросмотра, готово.";
  // The final text differs from the last preview near its start ("Привет!" for "Привет,") and at
  // its end, so adding characters is not enough: text already typed has to be replaced.
  EXPECT_EQ(type_text_guarded(app, kGeneration, final_text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_TRUE(eventually([&] { return target.text() == final_text; }))
      << target.text().value_or("<no answer>");
  // The session's record of what it typed must agree with the entry.
  EXPECT_EQ(session->typed_so_far.lock()->text, final_text);
}

}  // namespace
}  // namespace kelo::dictation
