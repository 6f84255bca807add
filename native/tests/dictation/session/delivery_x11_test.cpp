// The paste delivery on a real X server (a private Xvfb with openbox): two GTK windows that report
// every key they get, Kelo's GTK clipboard, XTest chords and X11 focus queries, and a program that
// owns the user's clipboard and answers only when the test lets it, as a large or busy owner
// answers late. Whatever the focus does meanwhile, the chord must go to the session's window or
// nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../clipboard/gtk_test_desktop.h"
#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/session/delivery.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "platform/desktop_focus.h"
#include "platform/keyboard_output.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::GtkTestDesktop;
using testing::wait_until;

const std::string kPeer = KELO_CLIPBOARD_PEER;
constexpr const char* kTranscript = "Dictated into the target window.";
constexpr const char* kUsersClipboard = "the user's own clipboard";

// A peer window titled `title`, reporting to its log.
struct PeerWindow {
  PeerWindow(GtkTestDesktop& desktop, const std::string& title)
      : log(desktop.folder() / (title + ".log")),
        process({kPeer, "window", "", "0", "0", title}, desktop.child_options(log.string())) {}
  std::string output() const { return testing::read_file(log); }
  std::size_t focus_ins() const {
    std::size_t n = 0;
    const std::string text = output();
    for (auto at = text.find("focus\n"); at != std::string::npos; at = text.find("focus\n", at + 1))
      ++n;
    return n;
  }
  std::filesystem::path log;
  ChildProcess process;
};

TEST(DeliveryX11Test, ThePasteChordReachesTheSessionsWindowOrNoWindowAtAll) {
  for (const char* program : {"Xvfb", "openbox", "xclip", "xdotool"}) {
    if (!testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
  }
  (void)testing::test_log_folder();
  GtkTestDesktop* desktop = GtkTestDesktop::get();
  ASSERT_NE(desktop, nullptr) << "no private X display with GTK";
  testing::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);  // the history entry goes there

  struct Case {
    const char* name;
    bool focus_moves;  // to another window while the user's clipboard is being saved
  };
  int round = 0;
  for (const Case& c : {Case{"the focus stays", false},
                        Case{"the focus moves while the clipboard is saved", true}}) {
    SCOPED_TRACE(c.name);
    ++round;
    PeerWindow other(*desktop, "kelo-other-" + std::to_string(round));
    ASSERT_TRUE(wait_until([&] { return other.focus_ins() > 0; })) << other.output();
    PeerWindow target(*desktop, "kelo-target-" + std::to_string(round));
    ASSERT_TRUE(wait_until([&] { return target.focus_ins() > 0; })) << target.output();

    // The user's clipboard, from an owner that answers once `release` exists.
    const auto release = desktop->folder() / ("release-" + std::to_string(round));
    const auto bytes = desktop->folder() / ("owned-" + std::to_string(round));
    testing::write_file(bytes, kUsersClipboard);
    const auto owner_log = desktop->folder() / ("owner-" + std::to_string(round) + ".log");
    ChildProcess owner({kPeer, "own", "--hold", release.string(), "UTF8_STRING=" + bytes.string()},
                       desktop->child_options(owner_log.string()));
    ASSERT_TRUE(wait_until(
        [&] { return testing::read_file(owner_log).find("owned\n") != std::string::npos; }));

    // What the session start leaves: the focused window as the target.
    core::AppHandle app(std::make_shared<util::Runtime>());
    auto state = std::make_shared<SessionState>(false);
    state->session_generation = 1;
    auto simulator = std::make_shared<KeyboardSimulator>(
        platform::create_keyboard_output({desktop->display(), nullptr}),
        platform::create_desktop_focus(desktop->display()), nullptr);
    *state->start_window.lock() = capture_foreground_target(simulator->focus());
    app.manage<SessionState>(state);
    app.manage<KeyboardSimulator>(simulator);
    app.manage<ChordSender>(simulator);
    auto access = std::make_shared<ClipboardAccess>();
    access->clipboard = platform::create_gtk_clipboard(GtkTestDesktop::poster());
    // The target window fetches the pasted text before the user's clipboard comes back, however
    // slowly a loaded machine runs it.
    access->timing.paste_settle = 3s;
    app.manage<ClipboardAccess>(access);
    std::vector<std::string> states;
    app.events().listen("recording-state", [&](const nlohmann::json& payload) {
      states.push_back(payload.get<std::string>());
    });

    settings::Settings settings = settings::default_settings();
    settings.streaming_enabled = false;
    DeliveryInputs inputs;
    inputs.generation = 1;
    inputs.label = "#session-1";
    inputs.settings = &settings;
    inputs.language = "en";
    inputs.raw_text = kTranscript;
    SessionClosing closing;
    closing.generation = 1;
    closing.label = inputs.label;
    closing.finalize_started = std::chrono::steady_clock::now();
    const std::size_t log_before = testing::flush_test_log().size();
    std::thread delivery([&] { deliver_final_text(app, inputs, closing); });

    const bool asked = wait_until(
        [&] { return testing::read_file(owner_log).find("asked ") != std::string::npos; });
    if (asked && c.focus_moves) {
      const std::size_t focus_before = other.focus_ins();
      desktop->run({"xdotool", "search", "--sync", "--name",
                    "^kelo-other-" + std::to_string(round) + "$", "windowactivate", "--sync"});
      EXPECT_TRUE(wait_until([&] { return other.focus_ins() > focus_before; }));
    }
    testing::write_file(release, "");
    delivery.join();
    ASSERT_TRUE(asked) << "the clipboard was never saved";

    const std::string log = testing::flush_test_log().substr(log_before);
    if (c.focus_moves) {
      EXPECT_EQ(closing.notice_key, "focus-changed-copied");
      EXPECT_NE(log.find("[WARN] [Paste] [#session-1] Focus changed; leaving text in clipboard "
                         "instead of pasting."),
                std::string::npos)
          << log;
      EXPECT_EQ(desktop->clipboard_as("UTF8_STRING"), kTranscript);
    } else {
      EXPECT_EQ(closing.notice_key, std::nullopt);
      EXPECT_TRUE(closing.success_shown);
      EXPECT_TRUE(wait_until([&] {
        return target.output().find(std::string("text ") + kTranscript + "\n") != std::string::npos;
      })) << target.output();
      EXPECT_EQ(desktop->clipboard_as("UTF8_STRING"), kUsersClipboard) << "restored";
    }
    EXPECT_EQ(closing.overlay_error, std::nullopt);
    // Only the session's window ever hears a key, and only for the paste.
    desktop->run({"xdotool", "sleep", "0.2"});
    EXPECT_EQ(other.output().find("key "), std::string::npos) << other.output();
    EXPECT_EQ(other.output().find("text "), std::string::npos) << other.output();
    if (c.focus_moves) {
      EXPECT_EQ(target.output().find("key "), std::string::npos) << target.output();
    }
    // Kelo's background work of the delivery (the history entry) uses the app: it ends first.
    EXPECT_TRUE(app.runtime().shut_down(20s).empty());
  }
}

}  // namespace
}  // namespace kelo::dictation
