// Snapshot, restore rules, the restore guard, text writes and the paste sequence against an
// in-memory clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/clipboard/clipboard_text.h"
#include "platform/fake/fake_clipboard.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardItem;
using platform::FakeClipboard;
using platform::Selection;

// Logged when a restore is skipped because the clipboard's text is not the expected one; tests
// look for it to tell a skipped restore from a done one.
const char* const kChanged = "Clipboard changed externally; skipping Kelo's clipboard restore";

// An item with 8-bit units that carries the target's name in both leading fields, which is why
// only the bytes are moved.
ClipboardItem item(std::string target, std::string bytes) {
  return {target, target, 8, std::move(bytes)};
}

// Gives each test its own in-memory clipboard. A test plays the rest of the desktop through fake_,
// runs the code under test through access_, and reads the result back from fake_.
class ClipboardSequenceTest : public ::testing::Test {
 protected:
  ClipboardSequenceTest() {
    (void)testing::test_log_folder();
    // Both members share one clipboard object, so what the code writes through access_ shows up in
    // fake_.
    access_.clipboard = fake_;
    // Restores that retry would otherwise slow the tests by their normal pause.
    access_.timing.restore_pause = 1ms;
  }
  // Log lines written after the last call.
  std::string new_log() {
    const std::string log = testing::flush_test_log();
    // The mark is capped at the log's length because substr throws when it starts past the end.
    // Each call consumes what it returns, so a later check sees only lines written since.
    const std::string fresh = log.substr(std::min(log_mark_, log.size()));
    log_mark_ = log.size();
    return fresh;
  }

  std::shared_ptr<FakeClipboard> fake_ = std::make_shared<FakeClipboard>();
  ClipboardAccess access_;
  // Starts at the log's present end, so lines left by earlier tests cannot satisfy a search here.
  std::size_t log_mark_ = testing::flush_test_log().size();
};

TEST_F(ClipboardSequenceTest, TheSnapshotKeepsEveryFormatAndTellsUnknownFromEmpty) {
  // The image bytes are built with an explicit length of 6 because they contain a zero byte;
  // without it the string would stop after four bytes and the check would miss a cut at the zero.
  fake_->set_external(Selection::Clipboard, {item("text/html", "<b>x</b>"), item("text/plain", "x"),
                                             item("image/png", std::string("\x89PNG\0\1", 6))});
  auto full = snapshot_clipboard(access_);
  EXPECT_EQ(full.kind, ClipboardSnapshot::Kind::Contents);
  EXPECT_EQ(full.items, fake_->contents());

  // No items at all is a known state, Empty, which a restore can bring back by clearing.
  fake_->set_external(Selection::Clipboard, {});
  EXPECT_EQ(snapshot_clipboard(access_).kind, ClipboardSnapshot::Kind::Empty);

  // A target with zero bytes is still an offer, so the kind is Contents and the empty item has to
  // survive in the snapshot.
  fake_->set_external(Selection::Clipboard, {item("UTF8_STRING", "")});
  auto empty_text = snapshot_clipboard(access_);
  EXPECT_EQ(empty_text.kind, ClipboardSnapshot::Kind::Contents);
  EXPECT_EQ(empty_text.items, std::vector{item("UTF8_STRING", "")});

  // A failed read must not look like an empty clipboard: a restore from Empty would wipe contents
  // that were merely unreadable.
  fake_->fail_next_reads(1);
  auto unknown = snapshot_clipboard(access_);
  EXPECT_EQ(unknown.kind, ClipboardSnapshot::Kind::Unknown);
  EXPECT_NE(new_log().find("[WARN] [Clipboard] Could not read the clipboard; it will not be "
                           "restored: the clipboard owner did not answer"),
            std::string::npos);
}

// Checks the choice of formats twice: on the bare list of names through snapshot_targets, and
// through a full snapshot that must have read just the chosen ones.
TEST_F(ClipboardSequenceTest, TheSnapshotKeepsTextRichTextAndOneLosslessImage) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> gtk_text{
      "UTF8_STRING", "COMPOUND_TEXT", "TEXT", "STRING", "text/plain;charset=utf-8", "text/plain"};
  // Among several image encodings one is kept: PNG where offered, otherwise BMP ahead of JPEG.
  // Private formats are dropped beside familiar ones, as with the web page, but kept when nothing
  // else is offered, since dropping them would leave nothing to restore.
  const std::vector<Case> cases{
      {"a toolkit's text targets", gtk_text, gtk_text},
      {"an image in every encoding the toolkit writes",
       {"image/png", "image/jpeg", "image/tiff", "image/x-icon", "text/ico", "image/bmp",
        "image/x-bmp", "image/x-MS-bmp"},
       {"image/png"}},
      {"an image without PNG", {"image/bmp", "image/jpeg"}, {"image/bmp"}},
      {"a web page's selection",
       {"text/html", "text/_moz_htmlcontext", "chromium/x-web-custom-data", "UTF8_STRING",
        "image/png", "image/jpeg"},
       {"text/html", "UTF8_STRING", "image/png"}},
      {"rich text",
       {"text/rtf", "application/rtf", "text/richtext", "STRING"},
       {"text/rtf", "application/rtf", "text/richtext", "STRING"}},
      {"copied files",
       {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"},
       {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"}},
      {"a password with its hint",
       {"UTF8_STRING", "x-kde-passwordManagerHint"},
       {"UTF8_STRING", "x-kde-passwordManagerHint"}},
      {"only formats of the program's own",
       {"application/x-qt-image", "application/x-app-data"},
       {"application/x-qt-image", "application/x-app-data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the order counts as well: the kept names must follow the order in which they were
    // offered.
    EXPECT_EQ(snapshot_targets(c.offered), c.kept);
    std::vector<ClipboardItem> items;
    for (const auto& target : c.offered) items.push_back(item(target, "bytes of " + target));
    fake_->set_external(Selection::Clipboard, items);
    const auto snapshot = snapshot_clipboard(access_);
    std::vector<std::string> read;
    for (const auto& kept : snapshot.items) read.push_back(kept.target);
    std::vector<std::string> expected = c.kept;
    // Both lists are sorted because this check is about which targets were read, not the order in
    // which the snapshot holds them.
    std::sort(read.begin(), read.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(read, expected);
  }
}

TEST_F(ClipboardSequenceTest, RestoringPutsBackWhatWasReadAndNeverTouchesTheUnknown) {
  const std::vector<ClipboardItem> rich{item("text/html", "<i>y</i>"), item("text/plain", "y")};
  fake_->set_external(Selection::Clipboard, rich);
  auto snapshot = snapshot_clipboard(access_);
  // Stands for the paste that replaces the user's contents between snapshot and restore.
  ASSERT_TRUE(fake_->write({std::string("transcript"), {}}));
  restore_clipboard_snapshot(access_, std::move(snapshot));
  EXPECT_EQ(fake_->contents(), rich);
  EXPECT_TRUE(fake_->writes().back().storable) << "handed to the clipboard manager at exit";
  // The moved-from snapshot is read on purpose: it must fall back to Unknown, so using it for a
  // second restore by mistake changes nothing.
  EXPECT_EQ(snapshot.kind, ClipboardSnapshot::Kind::Unknown) << "a restore consumes its snapshot";

  ASSERT_TRUE(fake_->write({std::string("transcript"), {}}));
  // An Empty snapshot is put back by clearing the clipboard, which the count of clears confirms.
  restore_clipboard_snapshot(access_, ClipboardSnapshot(ClipboardSnapshot::Kind::Empty, {}));
  EXPECT_TRUE(fake_->contents().empty());
  EXPECT_EQ(fake_->clears(), 1);

  ASSERT_TRUE(fake_->write({std::string("transcript"), {}}));
  // Counted before the call to prove that an Unknown snapshot leads to neither a write nor a
  // clear; the transcript stays where it is.
  const auto writes = fake_->writes().size();
  restore_clipboard_snapshot(access_, ClipboardSnapshot());
  EXPECT_EQ(fake_->writes().size(), writes);
  EXPECT_EQ(fake_->clears(), 1);
  EXPECT_EQ(fake_->contents(), std::vector{FakeClipboard::text_item("transcript")});
  EXPECT_NE(new_log().find("Previous clipboard contents are unknown"), std::string::npos);
}

TEST_F(ClipboardSequenceTest, ARestoreTriesFiveTimesThenGivesUpSilently) {
  const std::vector<ClipboardItem> before{item("UTF8_STRING", "before")};
  // Four failures leave the fifth and last attempt to succeed; five use up all attempts; nine show
  // that no sixth is made.
  for (int failures : {4, 5, 9}) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(fake_->write({std::string("transcript"), {}}));
    const auto writes_before = fake_->writes().size();
    fake_->fail_next_writes(failures);
    restore_clipboard_snapshot(access_,
                               ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, before));
    // Failed attempts are counted too: 4 failures give 5 writes, and 9 are capped at 5 rather than
    // 10.
    EXPECT_EQ(fake_->writes().size() - writes_before, std::min(failures + 1, 5));
    EXPECT_EQ(fake_->contents(),
              failures < 5 ? before : std::vector{FakeClipboard::text_item("transcript")});
    // Drops failures not used up; after the round with nine, four are still pending.
    fake_->fail_next_writes(0);
  }
  // Covers the log of all three rounds, including the two in which the restore gave up.
  EXPECT_EQ(new_log().find("[Clipboard]"), std::string::npos);
}

// The clipboard's text must equal the expected text byte for byte, so one trailing space blocks
// the restore. Text that cannot be read counts as empty, which matches only an empty expectation.
TEST_F(ClipboardSequenceTest, TheRestoreWaitsOnlyForTheClipboardToStillHoldWhatKeloPutThere) {
  struct Case {
    const char* name;
    std::optional<std::string> now;  // the clipboard's text before the restore; none: unreadable
    std::string expected;
    bool restored;
  };
  const std::vector<Case> cases{
      {"unchanged", "transcript", "transcript", true},
      {"the user copied something else", "something else", "transcript", false},
      {"same text but another byte", "transcript ", "transcript", false},
      {"unreadable, nothing expected", std::nullopt, "", true},
      {"unreadable, a text expected", std::nullopt, "transcript", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offering nothing but an image makes the text unreadable without making the read itself fail.
    fake_->set_external(Selection::Clipboard, c.now ? std::vector{item("UTF8_STRING", *c.now)}
                                                    : std::vector{item("image/png", "png")});
    const auto before = fake_->contents();
    restore_clipboard_unless_changed(
        access_, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("text/plain", "old")}),
        c.expected);
    EXPECT_EQ(fake_->contents(), c.restored ? std::vector{item("text/plain", "old")} : before);
    // The message must appear exactly when the restore is skipped, so a false alarm on a done
    // restore fails as well.
    EXPECT_EQ(new_log().find(kChanged) != std::string::npos, !c.restored);
  }
}

TEST_F(ClipboardSequenceTest, ANewerSessionKeepsWhatIsOnTheClipboard) {
  SessionState state(false);
  state.session_generation = 8;
  fake_->set_external(Selection::Clipboard, {item("UTF8_STRING", "transcript")});
  // The expected text matches the clipboard, so the older generation, 7 against 8, is the only
  // thing that stops this restore.
  restore_clipboard_for_session(
      access_, state, 7, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("a", "b")}),
      std::string("transcript"));
  EXPECT_EQ(fake_->contents(), std::vector{item("UTF8_STRING", "transcript")});
  EXPECT_NE(new_log().find("[INFO] [Clipboard] Session (7) is stale; skipping clipboard restore to "
                           "protect newer session"),
            std::string::npos);

  // With the current generation and no expected text there is no comparison, and the contents are
  // replaced whatever they are.
  restore_clipboard_for_session(
      access_, state, 8, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("a", "b")}),
      std::nullopt);
  EXPECT_EQ(fake_->contents(), std::vector{item("a", "b")});
}

TEST_F(ClipboardSequenceTest, TheGuardRestoresWhenItGoesOutOfScope) {
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  // No clipboard registered: nothing to do, nothing breaks.
  { ClipboardRestoreGuard guard(app, 1, ClipboardSnapshot(ClipboardSnapshot::Kind::Empty, {})); }

  // The registered copy still points to the same fake clipboard, so the guard's work can be
  // checked through fake_.
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(access_));
  // Without the session state: only the expected-text rule.
  fake_->set_external(Selection::Clipboard, {item("UTF8_STRING", "copied")});
  {
    // The restore runs in the guard's destructor, at the closing brace. The expected text has to
    // be set before that, and the contents can only be checked after it.
    ClipboardRestoreGuard guard(
        app, 1, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("x", "1")}));
    guard.set_expected_text("copied");
  }
  EXPECT_EQ(fake_->contents(), std::vector{item("x", "1")});

  auto state = std::make_shared<SessionState>(false);
  // From here on a guard made for session 1 is out of date and one made for session 2 is current.
  state->session_generation = 2;
  app.manage<SessionState>(state);
  {
    ClipboardRestoreGuard guard(
        app, 1, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("y", "2")}));
  }
  // The stale guard left the contents of the previous block in place.
  EXPECT_EQ(fake_->contents(), std::vector{item("x", "1")});
  EXPECT_NE(new_log().find("Session (1) is stale"), std::string::npos);
  {
    // No expected text is set, so the matching generation alone lets this restore through.
    ClipboardRestoreGuard guard(
        app, 2, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("y", "2")}));
  }
  EXPECT_EQ(fake_->contents(), std::vector{item("y", "2")});
}

TEST_F(ClipboardSequenceTest, TextWritesAndTheCopyJob) {
  ASSERT_TRUE(write_clipboard_text(access_, "left for the user"));
  // A transient write differs from the plain one in two ways checked below: it adds the password
  // manager hint marked secret, and it is not storable, so the text is not meant to outlive its
  // use.
  ASSERT_TRUE(write_clipboard_text(access_, "pasted", ClipboardWriteKind::Transient));
  const auto writes = fake_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].text, "left for the user");
  EXPECT_TRUE(writes[0].items.empty());
  EXPECT_TRUE(writes[0].storable);
  EXPECT_EQ(writes[1].text, "pasted");
  EXPECT_EQ(writes[1].items, std::vector{item("x-kde-passwordManagerHint", "secret")});
  EXPECT_FALSE(writes[1].storable);

  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  // Without a registered clipboard the job reports an error as its result instead of failing hard.
  EXPECT_EQ(copy_text_to_clipboard_async(app, "x").error(),
            "Clipboard worker failed: no clipboard is available");
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(access_));
  EXPECT_TRUE(copy_text_to_clipboard_async(app, "from the page"));
  EXPECT_EQ(fake_->contents(), std::vector{FakeClipboard::text_item("from the page")});
  // The reason for a failed write reaches the caller behind a general prefix.
  fake_->fail_next_writes(1);
  EXPECT_EQ(copy_text_to_clipboard_async(app, "y").error(),
            "Unknown error while interacting with the clipboard: Could not place the specified "
            "text to the clipboard");
}

// Follows one paste through its steps: save the old contents, write the text, ask whether the
// target still has the focus, send the chord. Each case breaks the chain at a different step and
// checks what is left on the clipboard.
TEST_F(ClipboardSequenceTest, ThePasteSendsTheChordOnlyOnceTheTextIsOnTheClipboard) {
  SessionState state(false);
  state.session_generation = 4;
  const std::vector<ClipboardItem> before{item("text/html", "<p>mine</p>"),
                                          item("text/plain", "mine")};
  struct Case {
    const char* name;
    // One failure is enough to end a paste: unlike a restore, the write is not tried again.
    int failing_writes;
    bool focus_stays;  // the target still has the focus once the clipboard is saved and written
    bool chord_accepted;
    PasteOutcome outcome;
    const char* line;
  };
  const std::vector<Case> cases{
      {"pasted", 0, true, true, PasteOutcome::Pasted, nullptr},
      {"blocked", 0, true, false, PasteOutcome::PasteBlocked,
       "[WARN] [Paste] Paste was blocked by the system; transcript kept in clipboard"},
      {"write failed", 1, true, true, PasteOutcome::WriteFailed,
       "[WARN] [Paste] Could not put the transcript on the clipboard; nothing was pasted: Unknown "
       "error"},
      {"focus moved while the clipboard was saved", 0, false, true, PasteOutcome::FocusChanged,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_external(Selection::Clipboard, before);
    fake_->fail_next_writes(c.failing_writes);
    std::optional<std::string> on_clipboard_at_check;
    std::optional<std::string> on_clipboard_at_chord;
    auto attempt = paste_text_through_clipboard(
        access_, state, "dictated",
        [&] {
          on_clipboard_at_check = fake_->read_text(Selection::Clipboard).value_or("<none>");
          return c.focus_stays;
        },
        [&] {
          on_clipboard_at_chord = fake_->read_text(Selection::Clipboard).value_or("<none>");
          return c.chord_accepted;
        });
    EXPECT_EQ(attempt.outcome, c.outcome);
    // The backup must be complete for each outcome, even a failed write, because the caller may
    // still need it.
    EXPECT_EQ(attempt.backup.items, before);
    if (c.outcome == PasteOutcome::WriteFailed) {
      EXPECT_FALSE(on_clipboard_at_chord.has_value())
          << "a chord without the text pastes the old clipboard";
      EXPECT_FALSE(attempt.error.empty());
      // The failed write has left the user's own contents untouched.
      EXPECT_EQ(fake_->contents(), before);
    } else if (c.outcome == PasteOutcome::FocusChanged) {
      EXPECT_EQ(on_clipboard_at_check, "dictated") << "checked right before the chord";
      EXPECT_FALSE(on_clipboard_at_chord.has_value()) << "the chord would reach another window";
      // The paste does not undo its write when the focus has moved; the transcript stays on the
      // clipboard.
      EXPECT_EQ(fake_->read_text(Selection::Clipboard).value_or(""), "dictated");
    } else {
      EXPECT_EQ(on_clipboard_at_chord, "dictated");
    }
    const std::string log = new_log();
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }

    if (c.outcome == PasteOutcome::Pasted) {
      // The backup is passed as a copy, not moved, so it can be compared again afterwards.
      // Generation 4 and the text "dictated" both match, so the restore goes ahead.
      restore_clipboard_after_paste(access_, state, 4, attempt.backup, "dictated");
      EXPECT_EQ(fake_->contents(), before);
      EXPECT_EQ(attempt.backup.items, before) << "the caller's backup stays usable";
    }
  }
}

// A save made before the paste spares it a read only while the clipboard stays unchanged.
// Afterwards the paste must read again, or its backup would bring back contents that the user has
// since replaced.
TEST_F(ClipboardSequenceTest, ASaveMadeAheadServesThePasteUntilTheClipboardChangesHands) {
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(access_));
  SessionState state(false);
  const std::vector<ClipboardItem> mine{item("text/html", "<p>mine</p>"),
                                        item("text/plain", "mine")};
  const std::vector<ClipboardItem> copied_later{item("UTF8_STRING", "copied later")};
  struct Case {
    const char* name;
    std::function<void()> after_save;   // on the desktop right after the save ahead read it
    std::vector<ClipboardItem> backup;  // what the paste keeps to put back
    int reads;                          // reads of the contents, the save ahead's included
    bool tells = true;                  // the desktop tells when the clipboard changes hands
    bool wanted = true;                 // the text is to be pasted
    int failing_reads = 0;
  };
  // The read counts tell the paths apart. Left alone, the one read made ahead is enough; after a
  // change, or when that read failed, the paste adds its own, which makes 2. Kelo's own write
  // counts as a change just like another program's.
  const Case cases[] = {
      {"left alone: the save is used", [] {}, mine, 1},
      {"another program copied", [&] { fake_->set_external(Selection::Clipboard, copied_later); },
       copied_later, 2},
      {"Kelo wrote to it (an older paste put the user's back)",
       [&] { (void)write_clipboard_text(access_, "put back"); },
       {FakeClipboard::text_item("put back")},
       2},
      {"its owner went away", [&] { fake_->set_external(Selection::Clipboard, {}); }, {}, 2},
      {"the desktop cannot tell", [] {}, mine, 1, false},
      {"the text is typed after all", [] {}, mine, 1, true, false},
      {"the save could not read it", [] {}, mine, 2, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_external(Selection::Clipboard, mine);
    fake_->tell_owner_changes(c.tells);
    fake_->fail_next_reads(c.failing_reads);
    bool once = true;
    // Runs the case's change on the first read only. Without the exchange, the paste's own read
    // would set it off again.
    fake_->on_read([&] {
      if (std::exchange(once, false)) c.after_save();
    });
    // The counter runs on across the cases, so each one is measured from its own start.
    const int reads_before = fake_->reads();
    auto ahead = ClipboardSavedAhead::start(app, [&] { return c.wanted; });
    ASSERT_NE(ahead, nullptr);
    auto attempt = paste_text_through_clipboard(
        access_, state, "dictated", [] { return true; }, [] { return true; }, ahead.get());
    // The hook refers to locals of this round and must be removed before they go out of scope.
    fake_->on_read(nullptr);
    EXPECT_EQ(attempt.outcome, PasteOutcome::Pasted);
    EXPECT_EQ(attempt.backup.items, c.backup);
    EXPECT_EQ(fake_->reads() - reads_before, c.reads);
    // Whether the paste used the save or had to read again, nothing may be left for a second paste
    // to take.
    EXPECT_FALSE(ahead->take_if_current(access_).has_value()) << "taken once";
  }
  fake_->tell_owner_changes(true);
  core::AppHandle without_clipboard(runtime);
  // Without a registered clipboard there is nothing to save, so no object is returned.
  EXPECT_EQ(ClipboardSavedAhead::start(without_clipboard, nullptr), nullptr);
}

TEST_F(ClipboardSequenceTest, APoisonedGuardMeansNeitherPasteNorRestore) {
  SessionState state(false);
  // Marks the state's clipboard guard as unusable, so neither the paste nor the restore below may
  // touch the clipboard.
  state.clipboard_guard.mark_poisoned();
  fake_->set_external(Selection::Clipboard, {item("UTF8_STRING", "mine")});
  bool chord = false;
  auto attempt = paste_text_through_clipboard(
      access_, state, "dictated", [] { return true; }, [&] { return chord = true; });
  EXPECT_EQ(attempt.outcome, PasteOutcome::GuardUnavailable);
  EXPECT_FALSE(chord);
  // No write and no read shows that the paste gave up before its first step, not halfway.
  EXPECT_TRUE(fake_->writes().empty());
  EXPECT_EQ(fake_->reads(), 0);

  // The text now matches what the restore expects, so the text rule would not hold it back and the
  // poisoned guard has to.
  fake_->set_external(Selection::Clipboard, {item("UTF8_STRING", "dictated")});
  restore_clipboard_after_paste(
      access_, state, 0, ClipboardSnapshot(ClipboardSnapshot::Kind::Contents, {item("a", "b")}),
      "dictated");
  EXPECT_EQ(fake_->contents(), std::vector{item("UTF8_STRING", "dictated")});
}

}  // namespace
}  // namespace kelo::dictation
