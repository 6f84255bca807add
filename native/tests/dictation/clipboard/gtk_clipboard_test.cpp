// The clipboard sequences on a real X server: other programs (xclip, a GTK peer) own the clipboard,
// Kelo's GTK clipboard saves it, pastes through it into a focused GTK entry (xdotool sends the
// Ctrl+V the keyboard simulation will send) and puts it back; the selected-text capture reads the
// peer's PRIMARY selection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/clipboard/selection_capture.h"
#include "dictation/session/session_state.h"
#include "gtk_test_desktop.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::GtkTestDesktop;
using testing::wait_until;

const std::string kPeer = KELO_CLIPBOARD_PEER;

struct Offered {
  std::string target;
  std::string bytes;
};

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Printable text of `size` bytes with a line structure, as a large copied document has.
std::string large_text(std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t line = 0; out.size() < size; ++line) {
    out += "line " + std::to_string(line) + ": Grüße, мир, 世界 — the quick brown fox\n";
  }
  out.resize(size);
  // Keep the cut from splitting a UTF-8 sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  return out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "xclip", "xdotool"}) {
      if (!testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
    }
    (void)testing::test_log_folder();
    desktop_ = GtkTestDesktop::get();
    ASSERT_NE(desktop_, nullptr) << "no private X display with GTK";
    access_.clipboard = platform::create_gtk_clipboard(GtkTestDesktop::poster());
    access_.timing.restore_pause = 5ms;
  }
  void TearDown() override {
    owners_.clear();
    window_.reset();
  }

  // Another program owns the clipboard with these formats.
  void offer(const std::vector<Offered>& formats) {
    std::vector<std::string> argv{kPeer, "own"};
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const auto file = desktop_->folder() / ("offer-" + std::to_string(++files_));
      testing::write_file(file, formats[i].bytes);
      argv.push_back(formats[i].target + "=" + file.string());
    }
    start_owner(argv);
  }
  void offer_with_xclip(const std::string& target, const std::string& bytes) {
    const auto file = desktop_->folder() / ("xclip-" + std::to_string(++files_));
    testing::write_file(file, bytes);
    owners_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                 file.string()},
        desktop_->child_options()));
    ASSERT_TRUE(wait_until([&] { return desktop_->clipboard_as(target) == bytes; }))
        << "xclip never served the clipboard";
  }
  void start_owner(const std::vector<std::string>& argv) {
    const auto log = desktop_->folder() / ("owner-" + std::to_string(++files_) + ".log");
    owners_.push_back(std::make_unique<ChildProcess>(argv, desktop_->child_options(log.string())));
    ASSERT_TRUE(wait_until([&] {
      return testing::read_file(log).find("owned\n") != std::string::npos;
    })) << "the peer never took the clipboard";
  }

  // A focused window whose entry holds `text`, `start`..`end` selected.
  void open_window(const std::string& text = "", int start = 0, int end = 0) {
    window_log_ = desktop_->folder() / ("window-" + std::to_string(++files_) + ".log");
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPeer, "window", text, std::to_string(start), std::to_string(end)},
        desktop_->child_options(window_log_.string()));
    ASSERT_TRUE(wait_until([&] { return window_output().find("focus\n") != std::string::npos; }))
        << "the window never got the focus";
  }
  std::string window_output() { return testing::read_file(window_log_); }

  PasteChordSender ctrl_v() {
    return [this] { return desktop_->run({"xdotool", "key", "ctrl+v"}); };
  }

  // The whole sequence: save, write, Ctrl+V into the window, then the restore.
  PasteAttempt paste_and_restore(const std::string& transcript) {
    PasteAttempt attempt = paste_text_through_clipboard(access_, state_, transcript, ctrl_v());
    EXPECT_EQ(attempt.outcome, PasteOutcome::Pasted);
    EXPECT_TRUE(wait_until([&] {
      return window_output().find("text " + transcript + "\n") != std::string::npos;
    })) << "the paste never arrived: "
        << window_output();
    restore_clipboard_after_paste(access_, state_, state_.session_generation.load(), attempt.backup,
                                  transcript);
    return attempt;
  }

  GtkTestDesktop* desktop_ = nullptr;
  ClipboardAccess access_;
  SessionState state_{false};
  std::vector<std::unique_ptr<ChildProcess>> owners_;
  std::unique_ptr<ChildProcess> window_;
  std::filesystem::path window_log_;
  int files_ = 0;
};

TEST_F(GtkClipboardTest, EveryFormatComesBackByteForByteAfterAPaste) {
  const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(48 * 1024, 7);
  struct Case {
    const char* name;
    std::vector<Offered> formats;
    bool with_xclip;
  };
  const std::vector<Case> cases{
      {"text", {{"UTF8_STRING", "Grüße aus der Zwischenablage ✓"}}, true},
      {"image", {{"image/png", png}}, true},
      {"html and plain text",
       {{"text/html", "<meta charset='utf-8'><b>bold</b> and <i>ïtalic</i>"},
        {"text/plain", "bold and italic"}},
       false},
      {"1 MB of text, sent in pieces", {{"UTF8_STRING", large_text(1024 * 1024)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_xclip) {
      offer_with_xclip(c.formats[0].target, c.formats[0].bytes);
    } else {
      offer(c.formats);
    }
    open_window();
    const std::string transcript = std::string("dictated ") + c.name;
    paste_and_restore(transcript);
    for (const auto& format : c.formats) {
      // A loaded machine may answer a reader late; a missing format stays missing for good.
      std::optional<std::string> back;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !back && std::chrono::steady_clock::now() < until;) {
        back = desktop_->clipboard_as(format.target);
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(back.has_value()) << format.target;
      EXPECT_TRUE(*back == format.bytes) << format.target << ": " << back->size() << " bytes back, "
                                         << format.bytes.size() << " offered";
    }
    const auto targets = desktop_->clipboard_as("TARGETS").value_or("");
    EXPECT_EQ(targets.find(platform::kPasswordManagerHintTarget), std::string::npos) << targets;
    owners_.clear();
    window_.reset();
  }
}

TEST_F(GtkClipboardTest, TheTranscriptOnTheClipboardAsksManagersToKeepItOutOfTheirHistory) {
  offer_with_xclip("UTF8_STRING", "before");
  open_window();
  std::optional<std::string> hint;
  std::optional<std::string> text_while_pasting;
  const auto attempt = paste_text_through_clipboard(access_, state_, "dictated text", [&] {
    hint = desktop_->clipboard_as(platform::kPasswordManagerHintTarget);
    text_while_pasting = desktop_->clipboard_as("UTF8_STRING");
    return desktop_->run({"xdotool", "key", "ctrl+v"});
  });
  EXPECT_EQ(attempt.outcome, PasteOutcome::Pasted);
  EXPECT_EQ(hint, platform::kPasswordManagerHintSecret);
  EXPECT_EQ(text_while_pasting, "dictated text");
  // Kelo keeps serving what it owns: the restore has not run yet.
  EXPECT_TRUE(wait_until(
      [&] { return window_output().find("text dictated text\n") != std::string::npos; }));
  EXPECT_EQ(desktop_->clipboard_as("STRING"), "dictated text");
}

TEST_F(GtkClipboardTest, AClipboardChangedByAnotherProgramDuringThePasteStaysAsItIs) {
  offer_with_xclip("UTF8_STRING", "the user's old clipboard");
  open_window();
  PasteAttempt attempt = paste_text_through_clipboard(access_, state_, "dictated", ctrl_v());
  ASSERT_EQ(attempt.outcome, PasteOutcome::Pasted);
  ASSERT_TRUE(
      wait_until([&] { return window_output().find("text dictated\n") != std::string::npos; }));
  offer_with_xclip("UTF8_STRING", "copied by the user meanwhile");
  restore_clipboard_after_paste(access_, state_, state_.session_generation.load(), attempt.backup,
                                "dictated");
  EXPECT_NE(testing::flush_test_log().find(
                "Clipboard changed externally; skipping Kelo's clipboard restore"),
            std::string::npos);
  EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "copied by the user meanwhile");
}

TEST_F(GtkClipboardTest, AnEmptyClipboardIsEmptyAgainAfterAPaste) {
  ASSERT_TRUE(access_.clipboard->write({std::string("leftover"), {}}));
  ASSERT_TRUE(access_.clipboard->clear());
  ASSERT_FALSE(desktop_->clipboard_as("TARGETS").has_value()) << "the clipboard still has an owner";
  open_window();
  const auto attempt = paste_and_restore("into an empty clipboard");
  EXPECT_EQ(attempt.backup.kind, ClipboardSnapshot::Kind::Empty);
  EXPECT_FALSE(desktop_->clipboard_as("UTF8_STRING").has_value());
}

TEST_F(GtkClipboardTest, AClipboardThatCannotBeReadIsNeverClearedNorOverwritten) {
  access_.clipboard =
      platform::create_gtk_clipboard(GtkTestDesktop::poster(), {.read_limit = 300ms});
  start_owner({kPeer, "hang"});
  const auto snapshot = snapshot_clipboard(access_);
  EXPECT_EQ(snapshot.kind, ClipboardSnapshot::Kind::Unknown);
  EXPECT_TRUE(snapshot.items.empty());
  EXPECT_NE(testing::flush_test_log().find("Could not read the clipboard; it will not be restored"),
            std::string::npos);

  // The paste still works; the restore leaves the transcript rather than clear the unknown.
  ASSERT_TRUE(access_.clipboard->write({std::string("transcript"), {}}));
  restore_clipboard_snapshot(access_, clone_clipboard_snapshot(snapshot));
  EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "transcript");
}

TEST_F(GtkClipboardTest, TheSelectionIsReadFromPrimaryWithoutAnyKeyReachingTheWindow) {
  offer_with_xclip("UTF8_STRING", "clipboard before");
  open_window("alpha beta gamma", 6, 10);

  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  auto state = std::make_shared<SessionState>(false);
  state->is_recording = true;
  state->session_generation = 3;
  app.manage<SessionState>(state);
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(access_));
  std::vector<nlohmann::json> events;
  app.events().listen("selection-context-active",
                      [&](const nlohmann::json& payload) { events.push_back(payload); });

  capture_selection_context(app, "#session-3", 3);

  EXPECT_EQ(*state->selected_text.lock(), "beta");
  EXPECT_EQ(events, std::vector<nlohmann::json>{true});
  EXPECT_NE(
      testing::flush_test_log().find("[Context] [#session-3] Captured selected text (4 chars)"),
      std::string::npos);
  // The window heard nothing and the user's clipboard was not touched.
  desktop_->run({"xdotool", "sleep", "0.2"});
  EXPECT_EQ(window_output().find("key "), std::string::npos) << window_output();
  EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "clipboard before");
  EXPECT_FALSE(owners_.back()->wait_for(0ms).has_value()) << "xclip lost the clipboard";
}

}  // namespace
}  // namespace kelo::dictation
