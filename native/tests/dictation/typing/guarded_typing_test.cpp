// Guarded typing over the fake output: reconciliation of the mirror with the new text in the
// three modes, the six outcomes with their log lines, and the mirror after partial typing.
#include "dictation/typing/guarded_typing.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "dictation/typing/typing_text.h"
#include "support/log_capture.h"
#include "typing_fixture.h"

namespace kelo::dictation {
namespace {

using kelo::testing::flush_test_log;
using platform::KeyInput;
using testing::TypingFixture;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Calls type_text_guarded through an app handle whose session and simulator belong to the fixture.
// A test prepares the session or hooks a change into the fake output or focus, then compares three
// views of the same call: the returned outcome, the key events the output recorded, and the
// mirror, which is the text the session believes it has put into the target.
class GuardedTypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kelo::testing::test_log_folder();
    // The handle shares the fixture's objects without owning them.
    app_.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f_.session));
    app_.manage<KeyboardSimulator>(f_.simulator);
    *f_.session.start_window.lock() = f_.target();
  }

  void set_mirror(const std::string& text) { f_.session.typed_so_far.lock()->text = text; }
  std::string mirror() { return f_.session.typed_so_far.lock()->text; }
  // Generation 7 is the fixture's current session; any other number makes the call a stale one.
  ReplacementOutcome type(const std::string& text, TypingMode mode, std::uint64_t generation = 7) {
    return type_text_guarded(app_, generation, text, mode);
  }
  // A Backspace is a down and an up event, so counting the downs gives one per key stroke. The
  // total covers the fixture's whole life, so a test that types more than once has to subtract the
  // earlier count.
  std::size_t backspaces_sent() {
    std::size_t n = 0;
    for (const auto& call : f_.output->calls()) {
      for (const KeyInput& e : call) {
        if (e.kind == KeyInput::Kind::kKey && e.key == platform::kVkBack && e.down) ++n;
      }
    }
    return n;
  }
  // Joins the text units of all calls before decoding them, and takes the downs alone because each
  // unit is sent as a down and an up.
  std::string text_sent() {
    std::u16string units;
    for (const auto& call : f_.output->calls()) {
      for (const KeyInput& e : call) {
        if (e.kind == KeyInput::Kind::kText && e.down) units += e.unit;
      }
    }
    std::u32string chars;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      // A high surrogate takes the next unit with it: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, one character.
      if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      chars += c;
    }
    return to_utf8(chars);
  }

  // Declared before the app handle so that it is destroyed after it: the handle's session pointer
  // does not keep the session alive.
  TypingFixture f_;
  core::AppHandle app_{std::make_shared<util::Runtime>()};
};

TEST_F(GuardedTypingTest, ReconcilesTheMirrorWithTheNewText) {
  // A preview compares whole words after lowercasing and dropping punctuation: "word" against
  // "world" costs all 4 characters, although they share "wor". The final text compares exact
  // characters: "hello world how" keeps the 11 characters of "hello world" and erases 4, while a
  // capital H at the start erases everything.
  const struct {
    const char* name;
    TypingMode mode;
    std::string mirror;
    std::string text;
    std::size_t backspaces;
    std::string typed;
    // After a preview this is the normalised text, not the text passed in. Where words match, the
    // mirror keeps its own spelling, because those characters were not typed again.
    std::string mirror_after;
  } cases[] = {
      {"preview: words match after normalising", TypingMode::kLivePreview, "hello word",
       "Hello world again", 4, "world again", "hello world again"},
      {"final: case differs at once", TypingMode::kFinal, "hello world", "Hello world.", 11,
       "Hello world.", "Hello world."},
      {"final: common prefix", TypingMode::kFinal, "hello world how", "hello world, how are you?",
       4, ", how are you?", "hello world, how are you?"},
      {"final: nothing typed before", TypingMode::kFinal, "", "Hi there", 0, "Hi there",
       "Hi there"},
      {"final: empty text erases (Escape)", TypingMode::kFinal, "hello", "", 5, "", ""},
      {"committed segment: prefix", TypingMode::kCommittedSegment, "one two", "one two three", 0,
       " three", "one two three"},
      {"preview: extra word erased", TypingMode::kLivePreview, "hello world foo", "Hello world", 4,
       "", "hello world"},
      {"preview: first word pure punctuation", TypingMode::kLivePreview, "\xE2\x80\x94 hello",
       "hello there", 7, "hello there", "hello there"},
      {"preview: no letter or digit", TypingMode::kLivePreview, "abc", "?!", 3, "", ""},
      {"preview: yo equals ye", TypingMode::kLivePreview, "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0",
       "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 \xD0\xB4\xD0\xB0", 0, " \xD0\xB4\xD0\xB0",
       "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0 \xD0\xB4\xD0\xB0"},
      // An emoji is one character of the mirror: one Backspace for it.
      {"final: emoji costs one Backspace", TypingMode::kFinal, "ok \xF0\x9F\x98\x80", "ok!", 2, "!",
       "ok!"},
      // A combining mark is a character of its own: e + U+0301 against the precomposed é.
      {"final: combining mark", TypingMode::kFinal, "cafe\xCC\x81", "caf\xC3\xA9!", 2, "\xC3\xA9!",
       "caf\xC3\xA9!"},
      {"final: the same text again", TypingMode::kFinal, "same", "same", 0, "", "same"},
  };
  for (const auto& c : cases) {
    set_mirror(c.mirror);
    // All cases share one fixture whose output keeps every call, so each case is measured as the
    // difference from the totals before it.
    const std::size_t backspaces_before = backspaces_sent();
    const std::string typed_before = text_sent();
    EXPECT_EQ(type(c.text, c.mode), ReplacementOutcome::kApplied) << c.name;
    EXPECT_EQ(backspaces_sent() - backspaces_before, c.backspaces) << c.name;
    EXPECT_EQ(text_sent().substr(typed_before.size()), c.typed) << c.name;
    EXPECT_EQ(mirror(), c.mirror_after) << c.name;
  }
}

// The first preview leaves "hello world" in the mirror, without the capital and the comma. The
// second has to be normalised before the comparison, or it would differ at the first letter and
// retype everything.
TEST_F(GuardedTypingTest, TwoIdenticalPreviewsSendNothingTheSecondTime) {
  EXPECT_EQ(type("Hello, world", TypingMode::kLivePreview), ReplacementOutcome::kApplied);
  const auto calls = f_.output->calls().size();
  EXPECT_EQ(type("Hello, world", TypingMode::kLivePreview), ReplacementOutcome::kApplied);
  EXPECT_EQ(f_.output->calls().size(), calls);
  EXPECT_EQ(mirror(), "hello world");
}

TEST_F(GuardedTypingTest, APreviewIsLoggedOnlyWhenItTookLong) {
  // The hook runs inside the dispatch, so its 120 ms count towards the measured duration and push
  // the preview over the limit for logging.
  f_.output->before_send = [](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  };
  EXPECT_EQ(type("slow one", TypingMode::kLivePreview), ReplacementOutcome::kApplied);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("Keyboard replacement dispatch: mode=live-preview, backspaces=0, "
                     "utf16_units=8, batches=1, duration_ms="),
            std::string::npos);
}

TEST_F(GuardedTypingTest, AppliedFinalIsLoggedWithItsCounts) {
  set_mirror("hello world how");
  EXPECT_EQ(type("hello world, how are you? \xF0\x9F\x98\x80", TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  const std::string log = flush_test_log();
  // The mirror and the text share "hello world", so " how" goes with 4 Backspaces. The rest is 15
  // characters up to the last space plus an emoji of two units, 17 in all. One Backspace batch and
  // one text batch make 2.
  EXPECT_NE(log.find("[INFO] [Typing] [#session-7] Keyboard replacement dispatch: mode=final, "
                     "backspaces=4, utf16_units=17, batches=2, duration_ms="),
            std::string::npos)
      << log;
}

TEST_F(GuardedTypingTest, StopsBeforeTypingWhenTheStateSaysSo) {
  // No managed state at all.
  core::AppHandle empty(std::make_shared<util::Runtime>());
  EXPECT_EQ(type_text_guarded(empty, 7, "x", TypingMode::kFinal),
            ReplacementOutcome::kStateUnavailable);

  // Stale: a newer session, or recording over for the live modes (not for "final").
  EXPECT_EQ(type("x", TypingMode::kFinal, 6), ReplacementOutcome::kStaleSession);
  f_.session.is_recording = false;
  EXPECT_EQ(type("x", TypingMode::kCommittedSegment), ReplacementOutcome::kStaleSession);
  EXPECT_EQ(type("x", TypingMode::kLivePreview), ReplacementOutcome::kStaleSession);
  // Has to come before the final text below, which is typed even though recording is over and so
  // adds calls.
  EXPECT_TRUE(f_.output->calls().empty());
  EXPECT_EQ(type("x", TypingMode::kFinal), ReplacementOutcome::kApplied);
  EXPECT_EQ(mirror(), "x");

  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [Typing] [#session-6] Skipping stale typing update (gen/recording "
                     "check failed)."),
            std::string::npos);
}

TEST_F(GuardedTypingTest, ALateCallOfAnOlderSessionLeavesTheNewerOneAlone) {
  // Session 8 records into another window; session 7's calls arrive late.
  f_.session.session_generation = 8;
  // With the focus elsewhere as well, the outcome shows the order of the checks: the generation is
  // compared before the focus. The other way round, the late call would report a focus change and
  // mark session 8 as edited.
  f_.focus->set_foreground(testing::kOtherWindow);
  for (const TypingMode mode :
       {TypingMode::kLivePreview, TypingMode::kCommittedSegment, TypingMode::kFinal}) {
    EXPECT_EQ(type("x", mode, 7), ReplacementOutcome::kStaleSession) << typing_mode_name(mode);
    EXPECT_FALSE(f_.session.physical_input_detected.load()) << typing_mode_name(mode);
  }
  // The newer session's own edit mark does not turn the stale call into one to preserve.
  f_.session.physical_input_detected = true;
  // The stale outcome also wins over the edit mark; otherwise this would be kTargetDesynchronized.
  EXPECT_EQ(type("x", TypingMode::kFinal, 7), ReplacementOutcome::kStaleSession);
  EXPECT_TRUE(f_.output->calls().empty());
  EXPECT_EQ(flush_test_log().find("Focus changed since recording started"), std::string::npos);
}

// Live typing under a held Alt keeps it up between runs. The final text ends live typing even
// when it types nothing (it equals the last preview) or stops before typing: Alt is pressed
// again once, with the Ctrl tap, and nothing carries into a later run.
TEST_F(GuardedTypingTest, TheFinalTextPressesAKeptAltAgainEvenWithNothingToType) {
  const struct {
    const char* name;
    std::function<void(TypingFixture&)> before_final;
  } cases[] = {
      {"same text", [](TypingFixture&) {}},
      {"focus moved", [](TypingFixture& f) { f.focus->set_foreground(testing::kOtherWindow); }},
      {"user typed", [](TypingFixture& f) { f.session.physical_input_detected = true; }},
  };
  // Each case needs its own fixture, since the edit mark, the focus and the lifted modifiers would
  // carry over into the next one.
  for (const auto& c : cases) {
    TypingFixture f;
    core::AppHandle app{std::make_shared<util::Runtime>()};
    app.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f.session));
    app.manage<KeyboardSimulator>(f.simulator);
    *f.session.start_window.lock() = f.target();
    // The two calls set two separate views of Alt: down in the output, which is why typing lifts
    // it, and held by the user's hand, which is why it may be pressed again later.
    f.output->hold(platform::kVkLMenu);
    f.hold_physically(platform::kVkLMenu, true);
    ASSERT_EQ(type_text_guarded(app, 7, "hello", TypingMode::kLivePreview),
              ReplacementOutcome::kApplied)
        << c.name;
    // The preview has lifted Alt and left it up, although the user still holds it.
    ASSERT_TRUE(f.output->keys_down().empty()) << c.name;
    c.before_final(f);
    (void)type_text_guarded(app, 7, "hello", TypingMode::kFinal);
    EXPECT_EQ(f.output->keys_down(), (std::set<platform::VirtualKey>{platform::kVkLMenu}))
        << c.name;
    // The press and the Ctrl tap have to be the last call, in this order: the tap after Alt keeps
    // the user's own release from counting as a lone tap of Alt.
    EXPECT_EQ(f.output->calls().back(),
              (std::vector<KeyInput>{KeyInput::key_down(platform::kVkLMenu),
                                     KeyInput::key_down(platform::kVkControl),
                                     KeyInput::key_up(platform::kVkControl)}))
        << c.name;
    // An entry left here would let a later run press Alt again, perhaps long after the user let
    // go.
    EXPECT_TRUE(f.simulator->modifier_book().lock()->kept_lifted.empty()) << c.name;
  }
}

// A newer session begins while an older one's typing asks where the focus is (it has moved to
// the newer one's window), before or after its keys, or while the system refuses its keys: the
// older call must not mark the newer session's target as edited (each of the three paths that
// mark it, a moved focus before or after typing and a failed dispatch, is taken here).
TEST_F(GuardedTypingTest, ANewerSessionBegunDuringAFocusQueryIsNotMarkedEdited) {
  enum class During { kFocusQuery, kRefusedSend };
  const struct {
    const char* name;
    During during;
    // For a refused send this is the index of the output call instead of a focus query.
    std::size_t at;  // queries: the initial check, the check before the batch, the one after it
    // Tells whether a send was attempted, not whether text arrived: the refused dispatch is true
    // because the output records the call even when it accepts none of its events.
    bool typed;
  } cases[] = {{"before typing", During::kFocusQuery, 0, false},
               {"after typing", During::kFocusQuery, 2, true},
               {"refused dispatch", During::kRefusedSend, 0, true}};
  for (const auto& c : cases) {
    TypingFixture f;
    core::AppHandle app{std::make_shared<util::Runtime>()};
    app.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f.session));
    app.manage<KeyboardSimulator>(f.simulator);
    *f.session.start_window.lock() = f.target();
    // Clears the edit mark and moves the focus in one step, in the middle of the older call. That
    // call then finds a foreign window or a refused batch, and has to compare the generation again
    // before it sets the mark.
    const auto new_session = [&] {
      f.session.session_generation = 8;  // what a new session's start does
      f.session.physical_input_detected = false;
      f.focus->set_foreground(testing::kOtherWindow);
    };
    if (c.during == During::kFocusQuery) {
      f.focus->on_query = [&](std::size_t query) {
        if (query == c.at) new_session();
      };
    } else {
      // The next send accepts no event, and the hook below starts the new session during that same
      // send.
      f.output->accept_next(0);
      f.output->before_send = [&](std::size_t call) {
        if (call == c.at) new_session();
      };
    }
    // The newer generation decides the outcome, ahead of the moved focus and of the failed
    // dispatch.
    EXPECT_EQ(type_text_guarded(app, 7, "x", TypingMode::kFinal), ReplacementOutcome::kStaleSession)
        << c.name;
    EXPECT_FALSE(f.session.physical_input_detected.load()) << c.name;
    EXPECT_EQ(f.output->calls().empty(), !c.typed) << c.name;
  }
}

TEST_F(GuardedTypingTest, AFocusChangeBeforeTypingStopsTheSessionForGood) {
  // The dialog belongs to the same program but is another top-level window, which is enough to
  // count as a focus change.
  f_.focus->set_foreground(testing::kSameAppDialog);
  EXPECT_EQ(type("x", TypingMode::kFinal), ReplacementOutcome::kFocusChanged);
  EXPECT_TRUE(f_.session.physical_input_detected.load());
  f_.focus->set_foreground(testing::kTargetWindow);
  // The focus is back on the target, yet the call is refused: the first one left the edit mark
  // set, and the mark outlasts the focus change because the user may have altered the text
  // meanwhile.
  EXPECT_EQ(type("x", TypingMode::kFinal), ReplacementOutcome::kTargetDesynchronized);
  EXPECT_TRUE(f_.output->calls().empty());
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [Typing] [#session-7] Focus changed since recording started; "
                     "skipping simulated typing."),
            std::string::npos);
}

TEST_F(GuardedTypingTest, AFocusChangeDuringTypingKeepsWhatWasTyped) {
  set_mirror("abc");
  // Call 0 is the Backspace for "c" and call 1 the first 32 of the 71 units, "X" and 31 times "y".
  // The focus moves during call 1, so the check before the next batch stops the run.
  f_.output->before_send = [&](std::size_t call) {
    if (call == 1) f_.focus->set_foreground(testing::kOtherWindow);  // after the first text batch
  };
  EXPECT_EQ(type("abX" + repeat("y", 70), TypingMode::kFinal), ReplacementOutcome::kFocusChanged);
  // Kept "ab", one Backspace, then one batch of 32 units.
  EXPECT_EQ(mirror(), "abX" + repeat("y", 31));
  // The focus is still on the other window, so this outcome also shows that the edit mark is
  // looked at before the focus.
  EXPECT_EQ(type("anything", TypingMode::kFinal), ReplacementOutcome::kTargetDesynchronized);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [Typing] [#session-7] Keyboard replacement interrupted after focus "
                     "change ("),
            std::string::npos);
}

TEST_F(GuardedTypingTest, RefusedInputWithTheFocusOnTheTargetIsADispatchFailure) {
  set_mirror("hello");
  f_.output->accept_next(0);
  // "hello" and "help" share "hel", so the first batch is 2 Backspaces, or 4 events, which gives
  // the 0/4 in the log line.
  EXPECT_EQ(type("help", TypingMode::kFinal), ReplacementOutcome::kInputDispatchFailed);
  EXPECT_EQ(mirror(), "hello");  // nothing reached the target
  // A failed dispatch sets the edit mark too. The output would accept keys again by now, but the
  // call stops before it sends any.
  EXPECT_EQ(type("help", TypingMode::kFinal), ReplacementOutcome::kTargetDesynchronized);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Typing] [#session-7] Keyboard replacement dispatch failed after "),
            std::string::npos);
  EXPECT_NE(log.find(" ms: SendInput accepted 0/4 events while dispatching Backspace batch"),
            std::string::npos);
}

TEST_F(GuardedTypingTest, InterruptionsLeaveTheMirrorAsTheTargetIs) {
  const struct {
    const char* name;
    std::function<void(TypingFixture&)> during_first_batch;
    ReplacementOutcome outcome;
    const char* line;
  } cases[] = {
      {"the user typed", [](TypingFixture& f) { f.session.physical_input_detected = true; },
       ReplacementOutcome::kTargetDesynchronized,
       "Keyboard replacement interrupted after target edit ("},
      {"a newer session", [](TypingFixture& f) { f.session.session_generation = 8; },
       ReplacementOutcome::kStaleSession,
       "Keyboard replacement interrupted for stale session after "},
  };
  // One fixture per case, because the edit mark or the new generation would stop the next case
  // before its first batch.
  for (const auto& c : cases) {
    TypingFixture f;
    core::AppHandle app(std::make_shared<util::Runtime>());
    app.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f.session));
    app.manage<KeyboardSimulator>(f.simulator);
    *f.session.start_window.lock() = f.target();
    f.session.typed_so_far.lock()->text = repeat("a", 40);
    // The change arrives while the first batch is on its way, too late to hold that batch back;
    // the check before the second one sees it.
    f.output->before_send = [&](std::size_t call) {
      if (call == 0) c.during_first_batch(f);
    };
    // 40 Backspaces: the first batch of 32 goes out, then the check stops it.
    EXPECT_EQ(type_text_guarded(app, 7, "b", TypingMode::kFinal), c.outcome) << c.name;
    // 40 - 32 = 8 characters are left. The mirror is shortened by what was really sent even when
    // the run ends as stale or desynchronized.
    EXPECT_EQ(f.session.typed_so_far.lock()->text, repeat("a", 8)) << c.name;
    EXPECT_NE(flush_test_log().find(c.line), std::string::npos) << c.name;
  }
}

TEST_F(GuardedTypingTest, SurrogatePairsCountTwoUnitsInThePartialMirror) {
  // 31 letters and an emoji fill the first batch only to 31 units: the pair goes with the next.
  f_.output->before_send = [&](std::size_t call) {
    if (call == 0) f_.focus->set_foreground(testing::kOtherWindow);
  };
  const std::string text = repeat("a", 31) + "\xF0\x9F\x98\x80" + repeat("b", 5);
  EXPECT_EQ(type(text, TypingMode::kFinal), ReplacementOutcome::kFocusChanged);
  EXPECT_EQ(mirror(), repeat("a", 31));
}

// The two locks are treated differently. Without a trustworthy start window there is no target to
// compare the focus with, so typing is refused; a poisoned mirror is recovered, logged and typing
// goes on.
TEST_F(GuardedTypingTest, PoisonedLocks) {
  f_.session.start_window.mark_poisoned();
  EXPECT_EQ(type("x", TypingMode::kFinal), ReplacementOutcome::kStateUnavailable);
  std::string log = flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Typing] [#session-7] Start-window state is poisoned; refusing "
                     "simulated typing"),
            std::string::npos);

  // The start window of the shared fixture stays poisoned and would end the call before it reaches
  // the mirror, so the second half needs a fresh fixture.
  TypingFixture f;
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f.session));
  app.manage<KeyboardSimulator>(f.simulator);
  *f.session.start_window.lock() = f.target();
  f.session.typed_so_far.mark_poisoned();
  EXPECT_EQ(type_text_guarded(app, 7, "x", TypingMode::kFinal), ReplacementOutcome::kApplied);
  log = flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Typing] [#session-7] Recovering poisoned live-text mutex before "
                     "guarded typing"),
            std::string::npos);
}

TEST_F(GuardedTypingTest, TheAsyncFormRunsOnThePoolAndReportsADeadWorker) {
  EXPECT_EQ(type_text_async(app_, 7, "hi", TypingMode::kFinal), ReplacementOutcome::kApplied);
  EXPECT_EQ(mirror(), "hi");
  // The exception is thrown on the worker during the send. It must not reach the caller, which
  // gets kStateUnavailable while the message goes to the log.
  f_.output->before_send = [](std::size_t) { throw std::runtime_error("display went away"); };
  // The text has to differ from the mirror's "hi": with nothing to type the output would not be
  // called and the hook could not throw.
  EXPECT_EQ(type_text_async(app_, 7, "hi there", TypingMode::kFinal),
            ReplacementOutcome::kStateUnavailable);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Typing] [#session-7] Typing worker failed: display went away"),
            std::string::npos)
      << log;
}

TEST(ReplacementOutcome, PrintsItsNames) {
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kApplied), "Applied");
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kTargetDesynchronized),
            "TargetDesynchronized");
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kFocusChanged), "FocusChanged");
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kInputDispatchFailed),
            "InputDispatchFailed");
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kStaleSession), "StaleSession");
  EXPECT_EQ(fmt_replacement_outcome(ReplacementOutcome::kStateUnavailable), "StateUnavailable");
  // This is the spelling used after "mode=" in the dispatch log lines, so a change here changes
  // the log too.
  EXPECT_EQ(typing_mode_name(TypingMode::kCommittedSegment), "committed-segment");
}

}  // namespace
}  // namespace kelo::dictation
