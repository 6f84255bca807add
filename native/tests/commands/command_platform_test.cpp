// The clipboard and microphone commands against the real desktop: the GTK clipboard read back by
// xclip on a private X display, and the sound server's virtual microphone of ./test.sh.
#include <gtest/gtest.h>

#include <mutex>

#include "command_harness.h"
#include "commands/command_table.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/clipboard/gtk_test_desktop.h"
#include "dictation/session/session_state.h"
#include "platform/clipboard.h"
#include "support/temp_dir.h"
#include "support/threads.h"

using namespace kelo;
using kelo::testing::Answered;
using kelo::testing::CommandHarness;
using kelo::testing::GtkTestDesktop;
using kelo::testing::threads_named;
using nlohmann::json;

namespace {

// Gives each test the real command table, a session state and a count of the `mic-meter-level`
// events sent to the window. Commands go through the dispatcher alone, so no permission check
// takes part.
class CommandPlatform : public ::testing::Test {
 protected:
  CommandPlatform() {
    // Static, so the directory outlives each fixture and the paths put in the environment stay
    // valid for the next test in this process.
    static kelo::testing::TempDir home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    harness.table = commands::build_command_table();
    harness.app().manage<dictation::SessionState>(std::make_shared<dictation::SessionState>(false));
    harness.app().events().set_window_emitter(
        [this](const std::string& event, const nlohmann::ordered_json&) {
          // Events may come from another thread while the test reads the count, so both sides take
          // the lock.
          std::lock_guard lock(mutex_);
          if (event == "mic-meter-level") ++levels_;
        });
  }
  Answered call(const std::string& command, json args = json::object()) {
    // A command that is not bound becomes a failed answer, so the test's own checks report it
    // instead of an empty optional being read.
    return harness.dispatch(command, std::move(args)).value_or(Answered{false, "not dispatched"});
  }
  int levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  CommandHarness harness;

 private:
  std::mutex mutex_;
  int levels_ = 0;
};

TEST_F(CommandPlatform, CopiedTextIsWhatOtherProgramsRead) {
  auto* desktop = GtkTestDesktop::get();
  if (desktop == nullptr) GTEST_SKIP() << "needs Xvfb and GTK";
  auto access = std::make_shared<dictation::ClipboardAccess>();
  access->clipboard = platform::create_gtk_clipboard(GtkTestDesktop::poster());
  // Registered here, after the skip check, and not in the fixture, so the microphone test can run
  // without a display.
  harness.app().manage<dictation::ClipboardAccess>(access);

  // Umlauts, shell syntax and a line break would each come back altered if the text went through a
  // shell or a wrong encoding.
  const std::string text = "Grüße from Kelo; $(not a command)\nsecond line";
  const Answered copied = call("copy_to_clipboard", {{"text", text}});
  ASSERT_TRUE(copied.ok) << copied.text;
  EXPECT_EQ(copied.text, "null");
  EXPECT_EQ(desktop->clipboard_as("UTF8_STRING").value_or("<unreadable>"), text);
  // Without its text the call is refused and the clipboard keeps what it held.
  const Answered refused = call("copy_to_clipboard", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("invalid args `text`"), std::string::npos) << refused.text;
  EXPECT_EQ(desktop->clipboard_as("UTF8_STRING").value_or("<unreadable>"), text);
}

TEST_F(CommandPlatform, TheVirtualMicrophoneIsListedAndOneMeterRunsAtATime) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the sound server of test.sh";
  const Answered devices = call("get_audio_input_devices");
  ASSERT_TRUE(devices.ok) << devices.text;
  const auto names = json::parse(devices.text);
  // Exactly one, so a device listed twice fails as well as a missing one.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Virtual_Microphone"), 1) << devices.text;

  // Overlapping starts from several threads: one meter is left running.
  std::vector<std::thread> starters;
  // Sized before the threads start: each writes only its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<Answered> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // `i` is copied because the loop goes on changing it; the rest can be captured by reference
    // since the threads are joined below.
    starters.emplace_back([&, i] { answers[i] = call("start_mic_meter"); });
  }
  for (auto& starter : starters) starter.join();
  for (const auto& answer : answers) EXPECT_EQ(answer.text, "null");
  // All four starts answer `null`, so the answers cannot show how many meters remain; the number
  // of threads with the meter's name does.
  EXPECT_TRUE(kelo::testing::wait_until([&] { return threads_named("kelo-mic-meter") == 1; }));
  EXPECT_TRUE(kelo::testing::wait_until([&] { return levels() > 0; })) << "levels flow";

  EXPECT_EQ(call("stop_mic_meter").text, "null");
  EXPECT_TRUE(kelo::testing::wait_until([&] { return threads_named("kelo-mic-meter") == 0; }));
  // Taken only once the meter's thread is gone, so that its last events are not mistaken for
  // levels sent after the stop.
  const int after_stop = levels();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(levels(), after_stop) << "silent after the stop";
  // A stop without a meter changes nothing.
  EXPECT_EQ(call("stop_mic_meter").text, "null");
}

}  // namespace
