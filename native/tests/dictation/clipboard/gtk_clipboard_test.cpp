// The clipboard sequences on a real X server: other programs (xclip, a GTK peer) own the clipboard,
// Kelo's GTK clipboard saves it, pastes through it into a focused GTK entry (xdotool sends the
// Ctrl+V the keyboard simulation will send) and puts it back; the selected-text capture reads the
// peer's PRIMARY selection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/clipboard/selection_capture.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "gtk_test_desktop.h"
#include "platform/desktop_focus.h"
#include "platform/keyboard_output.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::GtkTestDesktop;
using testing::wait_until;

// Helper program whose name the build supplies as a macro. Its first argument picks the mode:
// "own", "hang" and "image" make it take the clipboard, "window" opens an entry.
const std::string kPeer = KELO_CLIPBOARD_PEER;

// One clipboard format as a test offers it and expects it back. The bytes are raw, so zero bytes
// are allowed and the size comes from the string.
struct Offered {
  std::string target;
  std::string bytes;
};

// The fixed seed gives the same bytes on each run. Masking to the low 8 bits covers the full byte
// range, including zero and invalid UTF-8.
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
  // The loop stops after a whole line and so usually overshoots. This cuts to exactly `size`
  // bytes, possibly in the middle of a character.
  out.resize(size);
  // Keep the cut from splitting a UTF-8 sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  // The loop above drops the whole trailing run of non-ASCII bytes, complete characters included,
  // so the result may be a few bytes shorter than `size` but never longer.
  return out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_NE return from here at once, and gtest then leaves out the test body, so
  // a body can rely on `desktop_` and `access_.clipboard` being set.
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "xclip", "xdotool"}) {
      if (!testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
    }
    (void)testing::test_log_folder();
    desktop_ = GtkTestDesktop::get();
    ASSERT_NE(desktop_, nullptr) << "no private X display with GTK";
    access_.clipboard = platform::create_gtk_clipboard(GtkTestDesktop::poster());
    // `access_` goes into each paste and restore call and takes this pause along. The tests poll
    // for the result they need instead of counting on its length.
    access_.timing.restore_pause = 5ms;
  }
  // Destroying the ChildProcess objects ends the programs, so no clipboard owner or focused window
  // of this test is left to disturb the next one on the display.
  void TearDown() override {
    owners_.clear();
    window_.reset();
  }

  // Another program owns the clipboard with these formats; `flags` go before them.
  void offer(const std::vector<Offered>& formats, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{kPeer, "own"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (std::size_t i = 0; i < formats.size(); ++i) {
      // The bytes travel through a file because a command-line argument cannot hold a zero byte.
      // The counter gives each offer its own file, so a later offer does not overwrite one a
      // running owner was given.
      const auto file = desktop_->folder() / ("offer-" + std::to_string(++files_));
      testing::write_file(file, formats[i].bytes);
      argv.push_back(formats[i].target + "=" + file.string());
    }
    start_owner(argv);
  }
  void offer_with_xclip(const std::string& target, const std::string& bytes) {
    const auto file = desktop_->folder() / ("xclip-" + std::to_string(++files_));
    testing::write_file(file, bytes);
    // With -quiet xclip stays in the foreground, so this ChildProcess is the real clipboard owner.
    // Otherwise xclip forks into the background, and destroying the object would not end the
    // ownership.
    owners_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                 file.string()},
        desktop_->child_options()));
    // Reading the bytes back proves that xclip both owns the clipboard and answers requests, which
    // a started process alone does not. A failed ASSERT in a helper ends the helper only, not the
    // calling test.
    ASSERT_TRUE(wait_until([&] { return desktop_->clipboard_as(target) == bytes; }))
        << "xclip never served the clipboard";
  }
  void start_owner(const std::vector<std::string>& argv) {
    const auto log = desktop_->folder() / ("owner-" + std::to_string(++files_) + ".log");
    owners_.push_back(std::make_unique<ChildProcess>(argv, desktop_->child_options(log.string())));
    // The peer's own log line is the signal here, not a clipboard read, because the "hang" peer
    // owns the clipboard without answering and a read could not confirm it.
    ASSERT_TRUE(wait_until([&] {
      return testing::read_file(log).find("owned\n") != std::string::npos;
    })) << "the peer never took the clipboard";
  }

  // A focused window whose entry holds `text`, `start`..`end` selected.
  void open_window(const std::string& text = "", int start = 0, int end = 0) {
    // Each window gets a new log, so the waits for "focus" and "text" lines within a test cannot
    // match what an earlier window wrote.
    window_log_ = desktop_->folder() / ("window-" + std::to_string(++files_) + ".log");
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPeer, "window", text, std::to_string(start), std::to_string(end)},
        desktop_->child_options(window_log_.string()));
    // xdotool sends its keys to whichever window has the focus, so the chord would go astray if a
    // test went on before this line appears.
    ASSERT_TRUE(wait_until([&] { return window_output().find("focus\n") != std::string::npos; }))
        << "the window never got the focus";
  }
  std::string window_output() { return testing::read_file(window_log_); }

  // Another program (xclip, which has no visible window) holds `text` as PRIMARY.
  void select_with_xclip(const std::string& text) {
    const auto file = desktop_->folder() / ("primary-" + std::to_string(++files_));
    testing::write_file(file, text);
    owners_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "primary", "-i", file.string()},
        desktop_->child_options()));
    // PRIMARY is separate from the clipboard, so the wait reads that selection. An owner already
    // serving the clipboard keeps it.
    ASSERT_TRUE(wait_until([&] { return primary_owner_text() == text; }));
  }
  std::optional<std::string> primary_owner_text() {
    return desktop_->output_of({"xclip", "-o", "-selection", "primary"});
  }

  // What a session start leaves for the selection capture: the recording session `generation`,
  // its typing target the focused window, Kelo's clipboard and focus queries.
  std::unique_ptr<core::AppHandle> session_app(std::uint64_t generation) {
    // Call this only once the target window has the focus: the typing target is taken from the
    // focused window at this moment, not when the capture runs.
    auto app = std::make_unique<core::AppHandle>(std::make_shared<util::Runtime>());
    auto state = std::make_shared<SessionState>(false);
    state->is_recording = true;
    // The test hands the same number to capture_selection_context, so the capture finds its own
    // session still current.
    state->session_generation = generation;
    auto simulator = std::make_shared<KeyboardSimulator>(
        platform::create_keyboard_output({desktop_->display(), nullptr}),
        platform::create_desktop_focus(desktop_->display()), nullptr);
    *state->start_window.lock() = capture_foreground_target(simulator->focus());
    app->manage<SessionState>(state);
    app->manage<KeyboardSimulator>(simulator);
    app->manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(access_));
    return app;
  }

  // The window stays focused in these sequences.
  static bool on_target() { return true; }
  PasteChordSender ctrl_v() {
    // The lambda holds a pointer to the fixture, so it must not outlive the test. Its result is
    // that of the xdotool run, which tells the paste sequence whether the chord was sent.
    return [this] { return desktop_->run({"xdotool", "key", "ctrl+v"}); };
  }

  // The whole sequence: save, write, Ctrl+V into the window, then the restore.
  PasteAttempt paste_and_restore(const std::string& transcript) {
    PasteAttempt attempt =
        paste_text_through_clipboard(access_, state_, transcript, on_target, ctrl_v());
    EXPECT_EQ(attempt.outcome, PasteOutcome::Pasted);
    EXPECT_TRUE(wait_until([&] {
      return window_output().find("text " + transcript + "\n") != std::string::npos;
    })) << "the paste never arrived: "
        << window_output();
    // The restore waits for the window to report the text because a GTK entry asks for the
    // clipboard only after the chord arrives. Restoring sooner could make it paste the old
    // contents.
    restore_clipboard_after_paste(access_, state_, state_.session_generation.load(), attempt.backup,
                                  transcript);
    // Returned so that a test can check which kind of backup was taken and what it holds.
    return attempt;
  }

  GtkTestDesktop* desktop_ = nullptr;
  ClipboardAccess access_;
  // Session state for the direct paste and restore calls. session_app() builds a separate one, so
  // changes here do not reach the selection capture.
  SessionState state_{false};
  // Kept in the order they were started. The selection test relies on front() being the xclip that
  // owns the clipboard.
  std::vector<std::unique_ptr<ChildProcess>> owners_;
  std::unique_ptr<ChildProcess> window_;
  std::filesystem::path window_log_;
  // Counter shared by all helpers that create files, raised before each use so that names do not
  // repeat within a test.
  int files_ = 0;
};

TEST_F(GtkClipboardTest, EveryFormatComesBackByteForByteAfterAPaste) {
  // Only the 8-byte signature is real PNG; the 49152 bytes after it are random. The data could not
  // survive being decoded and encoded again, so equality shows that the bytes passed through
  // untouched.
  const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(48 * 1024, 7);
  struct Case {
    const char* name;
    std::vector<Offered> formats;
    bool with_xclip;
    std::vector<std::string> owner_flags;  // the peer's, when it owns the clipboard
  };
  const std::vector<Offered> html{
      {"text/html", "<meta charset='utf-8'><b>bold</b> and <i>ïtalic</i>"},
      {"text/plain", "bold and italic"}};
  const std::vector<Case> cases{
      {"text", {{"UTF8_STRING", "Grüße aus der Zwischenablage ✓"}}, true, {}},
      {"image", {{"image/png", png}}, true, {}},
      {"html and plain text", html, false, {}},
      // A busy owner refuses a request it answers a moment later.
      {"html refused twice by its busy owner", html, false, {"--refuse", "text/html=2"}},
      {"1 MB of text, sent in pieces", {{"UTF8_STRING", large_text(1024 * 1024)}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // offer_with_xclip serves a single target, so a case marked for xclip must list exactly one
    // format. Cases with several formats, or with flags, go through the peer.
    if (c.with_xclip) {
      offer_with_xclip(c.formats[0].target, c.formats[0].bytes);
    } else {
      offer(c.formats, c.owner_flags);
    }
    open_window();
    const std::string transcript = std::string("dictated ") + c.name;
    paste_and_restore(transcript);
    for (const auto& format : c.formats) {
      // A loaded machine may answer a reader late; a missing format stays missing for good.
      std::optional<std::string> back;
      // Asks again every 100 ms until the first answer or for at most 10 seconds. Only the lack of
      // an answer is retried; wrong bytes end the loop and fail below.
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !back && std::chrono::steady_clock::now() < until;) {
        back = desktop_->clipboard_as(format.target);
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(back.has_value()) << format.target;
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes, not a megabyte of text
      // or raw image bytes.
      EXPECT_TRUE(*back == format.bytes) << format.target << ": " << back->size() << " bytes back, "
                                         << format.bytes.size() << " offered";
    }
    // The hint belongs to the transcript only. Left on the restored clipboard, it would ask
    // managers to keep the user's own content out of their history as well.
    const auto targets = desktop_->clipboard_as("TARGETS").value_or("");
    EXPECT_EQ(targets.find(platform::kPasswordManagerHintTarget), std::string::npos) << targets;
    owners_.clear();
    window_.reset();
  }

  // An owner that never gives a format: the others come back, and the log names the one lost.
  offer(html, {"--refuse", "text/html=1000"});
  open_window();
  paste_and_restore("dictated without html");
  EXPECT_EQ(desktop_->clipboard_as("text/plain"), "bold and italic");
  // A count of 1000 outlasts the reader's attempts, whereas the 2 refusals in the table above were
  // overcome. The plain text beside it must not be lost with it.
  EXPECT_EQ(desktop_->clipboard_as("text/html"), std::nullopt);
  EXPECT_NE(testing::flush_test_log().find("[WARN] [Clipboard] The clipboard owner did not give "
                                           "text/html; the restored clipboard will lack it\n"),
            std::string::npos);
}

TEST_F(GtkClipboardTest, TheTranscriptOnTheClipboardAsksManagersToKeepItOutOfTheirHistory) {
  offer_with_xclip("UTF8_STRING", "before");
  open_window();
  std::optional<std::string> hint;
  std::optional<std::string> text_while_pasting;
  // The sender runs after the transcript is written and before the restore, so reading the
  // clipboard inside it shows what a clipboard manager would see during the paste.
  const auto attempt =
      paste_text_through_clipboard(access_, state_, "dictated text", on_target, [&] {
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
  // STRING is the Latin-1 text target of X. The transcript is plain ASCII, so its bytes are the
  // same there as in UTF8_STRING.
  EXPECT_EQ(desktop_->clipboard_as("STRING"), "dictated text");
}

TEST_F(GtkClipboardTest, AClipboardChangedByAnotherProgramDuringThePasteStaysAsItIs) {
  offer_with_xclip("UTF8_STRING", "the user's old clipboard");
  open_window();
  PasteAttempt attempt =
      paste_text_through_clipboard(access_, state_, "dictated", on_target, ctrl_v());
  ASSERT_EQ(attempt.outcome, PasteOutcome::Pasted);
  ASSERT_TRUE(
      wait_until([&] { return window_output().find("text dictated\n") != std::string::npos; }));
  // The steps of paste_and_restore are spelled out in this test because the foreign copy has to
  // fall between the arrived paste and the restore. Earlier, the window might paste the wrong
  // text.
  offer_with_xclip("UTF8_STRING", "copied by the user meanwhile");
  restore_clipboard_after_paste(access_, state_, state_.session_generation.load(), attempt.backup,
                                "dictated");
  EXPECT_NE(testing::flush_test_log().find(
                "Clipboard changed externally; skipping Kelo's clipboard restore"),
            std::string::npos);
  EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "copied by the user meanwhile");
}

// A saved clipboard is trusted while this count stands still, so every change of hands must show
// in the very next answer: Kelo's own writes (also while it owns the clipboard), another
// program's, an owner that exits; PRIMARY counts apart.
TEST_F(GtkClipboardTest, EveryChangeOfHandsIsCountedByTheNextAnswer) {
  const auto clipboard = [&] {
    return access_.clipboard->owner_changes(platform::Selection::Clipboard);
  };
  const auto primary = [&] {
    return access_.clipboard->owner_changes(platform::Selection::Primary);
  };
  const auto start = clipboard();
  // Fatal because `start` is dereferenced in the steps below; an empty answer would mean that
  // changes cannot be counted at all.
  ASSERT_TRUE(start.has_value()) << "the private display has XFixes";
  const auto primary_start = primary();
  EXPECT_EQ(clipboard(), start) << "asking changes nothing";
  struct Step {
    const char* name;
    std::function<void()> act;
    std::uint64_t clipboard_changes;  // since the start
  };
  // The steps build on each other and must keep their order. The expected counts are totals: after
  // the second write the answer is start + 2, and after the owner's exit start + 4.
  const Step steps[] = {
      {"Kelo writes",
       [&] {
         ASSERT_TRUE(access_.clipboard->write({std::string("one"), {}}));
       },
       1},
      {"Kelo writes again while it owns it",
       [&] {
         ASSERT_TRUE(access_.clipboard->write({std::string("two"), {}}));
       },
       2},
      {"another program takes it", [&] { offer_with_xclip("UTF8_STRING", "theirs"); }, 3},
      {"that program exits", [&] { owners_.clear(); }, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (std::string(step.name) == "that program exits") {
      // Its exit reaches the server a moment after it was killed.
      ASSERT_TRUE(wait_until([&] { return !desktop_->clipboard_as("TARGETS").has_value(); }));
    }
    // Asked once, without wait_until, because a count that caught up only later would let a stale
    // backup pass as current.
    EXPECT_EQ(clipboard(), *start + step.clipboard_changes);
  }
  EXPECT_EQ(primary(), primary_start);
  select_with_xclip("selected elsewhere");
  EXPECT_EQ(primary(), *primary_start + 1);
  EXPECT_EQ(clipboard(), *start + 4);
}

TEST_F(GtkClipboardTest, AnEmptyClipboardIsEmptyAgainAfterAPaste) {
  // Writing and then clearing removes whatever owner was there before, so the test starts from a
  // clipboard without an owner whatever ran earlier.
  ASSERT_TRUE(access_.clipboard->write({std::string("leftover"), {}}));
  ASSERT_TRUE(access_.clipboard->clear());
  ASSERT_FALSE(desktop_->clipboard_as("TARGETS").has_value()) << "the clipboard still has an owner";
  open_window();
  const auto attempt = paste_and_restore("into an empty clipboard");
  // Empty is a successful reading of a clipboard without an owner, unlike Unknown. Only this lets
  // the restore clear the transcript away.
  EXPECT_EQ(attempt.backup.kind, ClipboardSnapshot::Kind::Empty);
  EXPECT_FALSE(desktop_->clipboard_as("UTF8_STRING").has_value());
}

TEST_F(GtkClipboardTest, AClipboardThatCannotBeReadIsNeverClearedNorOverwritten) {
  // Replaces the fixture's clipboard with one that gives up reading after 300 ms, so the silent
  // owner does not hold the test up for the usual limit.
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
  // Kelo owns the clipboard at this point, so no foreign change can explain why the transcript
  // stays: the Unknown kind alone has to stop the restore.
  restore_clipboard_snapshot(access_, clone_clipboard_snapshot(snapshot));
  EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "transcript");
}

TEST_F(GtkClipboardTest, OnlyTheTargetsOwnSelectionIsReadAndNoKeyReachesAnyWindow) {
  enum class Selector { kTarget, kOtherWindow, kXclip };
  struct Case {
    const char* name;
    Selector selector;  // who made the last selection
    // The first three fields after the name and selector are expectations: `mirror` is the text
    // stored in the session state, `announced` whether the event fires, and `line` the log entry.
    const char* mirror;
    bool announced;
    const char* line;
  };
  // The target selects 6 to 10 of "alpha beta gamma", end excluded, which is "beta" with 4
  // characters. The other window selects 0 to 7 of its text, which is "another".
  const std::vector<Case> cases{
      {"selected in the target", Selector::kTarget, "beta", true,
       "[Context] [#session-3] Captured selected text (4 chars)"},
      {"selected in another program's window", Selector::kOtherWindow, "", false,
       "[Context] [#session-3] The selection belongs to another window; not used as context"},
      {"selected by a program without a window", Selector::kXclip, "", false,
       "[Context] [#session-3] The selection belongs to another window; not used as context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer_with_xclip("UTF8_STRING", "clipboard before");
    std::unique_ptr<ChildProcess> other;
    std::filesystem::path other_log = desktop_->folder() / ("other-" + std::to_string(++files_));
    if (c.selector == Selector::kOtherWindow) {
      other = std::make_unique<ChildProcess>(
          std::vector<std::string>{kPeer, "window", "another program's text", "0", "7", "other"},
          desktop_->child_options(other_log.string()));
      ASSERT_TRUE(wait_until([&] { return primary_owner_text() == "another"; }));
    }
    // Foreign selections are made before the target window opens. The target then has the focus
    // while PRIMARY still belongs to someone else, which is the situation these cases need.
    if (c.selector == Selector::kXclip) select_with_xclip("a line selected long ago");
    if (c.selector == Selector::kTarget) {
      open_window("alpha beta gamma", 6, 10);
    } else {
      open_window();  // nothing selected in it
    }

    auto app = session_app(3);
    std::vector<nlohmann::json> events;
    app->events().listen("selection-context-active",
                         [&](const nlohmann::json& payload) { events.push_back(payload); });
    // Two cases expect the same log line, so only what is logged after this offset counts;
    // otherwise the last case could match the line of the one before.
    const std::size_t log_before = testing::flush_test_log().size();

    capture_selection_context(*app, "#session-3", 3);

    EXPECT_EQ(*app->try_state<SessionState>()->selected_text.lock(), c.mirror);
    EXPECT_EQ(events,
              c.announced ? std::vector<nlohmann::json>{true} : std::vector<nlohmann::json>{});
    EXPECT_NE(testing::flush_test_log().substr(log_before).find(c.line), std::string::npos);
    // No window heard anything and the user's clipboard was not touched.
    desktop_->run({"xdotool", "sleep", "0.2"});
    EXPECT_EQ(window_output().find("key "), std::string::npos) << window_output();
    EXPECT_EQ(testing::read_file(other_log).find("key "), std::string::npos);
    EXPECT_EQ(desktop_->clipboard_as("UTF8_STRING"), "clipboard before");
    // xclip exits when it loses the selection, so a process still running shows that nobody took
    // the clipboard, even briefly. Equal bytes alone would not reveal a takeover followed by a
    // restore.
    EXPECT_FALSE(owners_.front()->wait_for(0ms).has_value()) << "xclip lost the clipboard";
    // Also puts the next case's clipboard xclip at the front of the list, where the check above
    // looks for it.
    owners_.clear();
    window_.reset();
  }
}

TEST_F(GtkClipboardTest, AnImageOfferedInEveryEncodingComesBackAsPng) {
  // Every encoding GTK writes (BMP three times over, TIFF, JPEG, ...) together passes the read
  // limits; the PNG alone is small.
  start_owner({kPeer, "image", "3000", "2000"});
  std::optional<std::string> png;
  // The predicate stores each answer in `png`, so the successful read is also the reference for
  // the comparison at the end. Encoding 6 million pixels can take the peer a while.
  ASSERT_TRUE(wait_until([&] { return (png = desktop_->clipboard_as("image/png")).has_value(); }));
  ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto offered = desktop_->clipboard_as("TARGETS").value_or("");
  // Checks the precondition: without the bulky encodings on offer, choosing PNG alone would prove
  // nothing. At three bytes a pixel, one 3000 by 2000 bitmap is about 18 MB.
  ASSERT_NE(offered.find("image/bmp"), std::string::npos) << offered;
  open_window();

  const PasteAttempt attempt = paste_and_restore("dictated over an image");
  ASSERT_EQ(attempt.backup.kind, ClipboardSnapshot::Kind::Contents);
  // Fatal because items[0] is read next. A single item means that the other encodings were left
  // out of the backup, not saved alongside the PNG.
  ASSERT_EQ(attempt.backup.items.size(), 1u);
  EXPECT_EQ(attempt.backup.items[0].target, "image/png");
  std::optional<std::string> back;
  ASSERT_TRUE(wait_until([&] { return (back = desktop_->clipboard_as("image/png")).has_value(); }))
      << "the image was not put back";
  EXPECT_TRUE(*back == *png) << back->size() << " bytes back, " << png->size() << " offered";
}

}  // namespace
}  // namespace kelo::dictation
