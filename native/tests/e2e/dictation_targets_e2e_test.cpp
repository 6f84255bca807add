// Whole dictations with live preview off (the clipboard delivery) into targets that need more
// than a paste chord, every part real except the recogniser (a loopback stand-in):
// - terminal emulators: xterm takes no paste chord (Ctrl+Shift+V reaches the program as ^V), so
//   the text is typed there; a VTE terminal pastes. A program in each records the bytes its
//   terminal hands it, which must be the dictated text exactly.
// - Emacs takes Ctrl+V as a command of its own (C-v scrolls): the text is typed into its frame,
//   whose buffer is written out after every command.
// - the first dictation after each start of Kelo, into xterm, arrives whole.
// - quitting Kelo after a paste: the user's clipboard that Kelo put back is handed to the
//   desktop's clipboard manager (a stand-in speaking its protocol) and outlives Kelo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "e2e/dictation_rig.h"
#include "support/private_x_server.h"
#include "support/speech_audio.h"
#include "support/text_target_process.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSpoken = "Please write this into the terminal.";
// What the stand-in answers (beyond the keyboard layout in places, to be typed exactly too).
constexpr const char* kSentence = "Kelo wrote this into the terminal: grüße, café, 東京.";
constexpr const char* kEarlierClipboard = "the user's clipboard before the dictation 0815";

// Emacs (no init file) with the buffer it types into written to `<base>.out` after every command
// and the keys it read to `<base>.keys` ("<base>.ready" once it runs).
std::string emacs_recorder(const std::string& base) {
  std::string lisp =
      "(progn (switch-to-buffer (get-buffer-create \"dictation\"))"
      " (add-hook 'post-command-hook (lambda ()"
      "  (let ((coding-system-for-write 'utf-8-unix) (text (buffer-string)))"
      "   (with-temp-file \"@.out\" (insert text))"
      "   (with-temp-file \"@.keys\" (insert (key-description (recent-keys)))))))"
      " (with-temp-file \"@.out\" (insert \"\"))"
      " (with-temp-file \"@.ready\" (insert \"ready\")))";
  for (auto at = lisp.find('@'); at != std::string::npos; at = lisp.find('@', at + base.size())) {
    lisp.replace(at, 1, base);
  }
  return lisp;
}

// A program that records what it is given: a terminal emulator running a recorder (the terminal
// in raw mode, every byte it hands the program appended to `<base>.out`), or Emacs writing its
// buffer there. "<base>.ready" once it runs.
class TerminalTarget {
 public:
  TerminalTarget(const fs::path& dir, const std::string& kind, const std::string& title)
      : base_(dir / title) {
    const auto script = dir / "record-terminal.sh";
    write_file(script,
               "#!/bin/sh\nstty raw -echo\n: > \"$1.out\"\necho ready > \"$1.ready\"\n"
               "exec cat >> \"$1.out\"\n");
    fs::permissions(script, fs::perms::owner_all);
    std::vector<std::string> argv;
    if (kind == "xterm") {
      argv = {"xterm",  "-u8", "-fa", "Monospace",     "-fs",         "11",
              "-title", title, "-e",  script.string(), base_.string()};
    } else if (kind == "emacs") {
      argv = {"emacs", "-Q", "--title", title, "--eval", emacs_recorder(base_.string())};
    } else {
      argv = {"sakura", "-t", title, "-e", script.string() + " " + base_.string()};
    }
    child_ = std::make_unique<ChildProcess>(
        argv, ChildOptions{{{"NO_AT_BRIDGE", "1"}, {"LC_ALL", "C.UTF-8"}},
                           (dir / (title + ".log")).string(),
                           false});
  }
  bool ready() const { return fs::exists(base_.string() + ".ready"); }
  std::string received() const { return read_file(base_.string() + ".out"); }
  // Emacs: the keys it read, as it names them ("C-v" for Ctrl+V).
  std::string keys() const { return read_file(base_.string() + ".keys"); }

 private:
  fs::path base_;
  std::unique_ptr<ChildProcess> child_;
};

class DictationE2ETargets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "needs test.sh's X server and sound server";
    }
    speech_ = make_speech_wav(dir_.path(), "spoken", kSpoken, 0.4, 0.8);
  }

  // Kelo with live preview off against a stand-in that answers `kSentence`.
  void start_kelo() {
    stub_ = std::make_unique<TranscriptionStub>(
        dir_.path(), [](std::size_t, const TranscriptionCall&) { return std::string(kSentence); });
    kelo_ = std::make_unique<KeloDesktop>(dir_ / "kelo");
    auto settings = custom_server_settings(stub_->base_url(), false);
    settings["api_key_custom"] = "e2e-targets-key";
    kelo_->write_settings(settings);
    ASSERT_TRUE(kelo_->start());
  }

  void dictate(std::size_t sessions) {
    ASSERT_TRUE(speak_while_holding(*kelo_, speech_));
    ASSERT_TRUE(eventually([&] { return kelo_->finished_sessions() == sessions; }, 90s))
        << kelo_->log();
  }

  TempDir dir_;
  fs::path speech_;
  std::unique_ptr<TranscriptionStub> stub_;
  std::unique_ptr<KeloDesktop> kelo_;
};

TEST_F(DictationE2ETargets, TerminalsAndEmacsReceiveTheDictatedTextExactly) {
  for (const char* program : {"xterm", "sakura", "emacs"}) {
    if (!program_on_path(program)) GTEST_SKIP() << program << " is missing";
  }
  start_kelo();
  struct Case {
    const char* kind;
    bool typed;  // xterm and Emacs take no paste chord
  };
  std::size_t sessions = 0;
  for (const Case& c : {Case{"xterm", true}, Case{"sakura", false}, Case{"emacs", true}}) {
    SCOPED_TRACE(c.kind);
    const std::string title = std::string("kelo-") + c.kind + "-target";
    TerminalTarget terminal(dir_.path(), c.kind, title);
    ASSERT_TRUE(eventually([&] { return terminal.ready(); }, 30s)) << c.kind << " did not start";
    ASSERT_TRUE(activate_window(title));
    const std::size_t log_before = kelo_->log().size();

    dictate(++sessions);
    EXPECT_TRUE(eventually([&] { return terminal.received() == kSentence; }, 30s))
        << "received: [" << terminal.received() << "]\nkeys: " << terminal.keys() << "\n"
        << kelo_->log().substr(log_before);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(terminal.received(), kSentence) << "nothing more arrives";
    const std::string log = kelo_->log().substr(log_before);
    EXPECT_EQ(
        log.find("does not paste on a key chord; typing the text instead") != std::string::npos,
        c.typed)
        << log;
  }
}

// Kelo started afresh for each dictation, as after a log-in or a restart, and the user speaking as
// soon as the hotkey is ready: the first dictation of each start is typed into xterm (it takes no
// paste chord) and arrives whole, its first letter included. Each start's typing binds spare
// keycodes and each quit clears them. KELO_E2E_STARTS sets the number of starts (default 4).
TEST_F(DictationE2ETargets, TheFirstDictationAfterEachStartArrivesWholeInXterm) {
  if (!program_on_path("xterm")) GTEST_SKIP() << "xterm is missing";
  TerminalTarget terminal(dir_.path(), "xterm", "kelo-xterm-first");
  ASSERT_TRUE(eventually([&] { return terminal.ready(); }, 30s)) << "xterm did not start";
  stub_ = std::make_unique<TranscriptionStub>(
      dir_.path(), [](std::size_t, const TranscriptionCall&) { return std::string(kSentence); });
  const char* starts_env = std::getenv("KELO_E2E_STARTS");
  const int starts = starts_env != nullptr && std::atoi(starts_env) > 0 ? std::atoi(starts_env) : 4;
  std::string expected;
  for (int start = 1; start <= starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    KeloDesktop kelo(dir_ / ("kelo-" + std::to_string(start)));
    auto settings = custom_server_settings(stub_->base_url(), false);
    settings["api_key_custom"] = "e2e-targets-key";
    kelo.write_settings(settings);
    ASSERT_TRUE(kelo.start(60s, /*pages=*/false));
    ASSERT_TRUE(activate_window("kelo-xterm-first"));
    ASSERT_TRUE(speak_while_holding(kelo, speech_));
    ASSERT_TRUE(eventually([&] { return kelo.finished_sessions() == 1; }, 90s)) << kelo.log();
    expected += kSentence;
    ASSERT_TRUE(eventually([&] { return terminal.received() == expected; }, 30s))
        << "received: [" << terminal.received() << "]\n"
        << kelo.log();
    EXPECT_EQ(kelo.quit(), 0);
  }
}

TEST_F(DictationE2ETargets, TheClipboardPutBackAfterAPasteOutlivesKelo) {
  const auto manager_log = dir_ / "manager.log";
  ChildProcess manager({KELO_CLIPBOARD_PEER, "manager"},
                       ChildOptions{{}, manager_log.string(), false});
  ASSERT_TRUE(eventually(
      [&] { return read_file(manager_log).find("managing\n") != std::string::npos; }, 15s));
  TextTargetProcess target(std::getenv("DISPLAY"), (dir_ / "target.log").string(),
                           "kelo-clipboard-target");
  ASSERT_TRUE(eventually([&] { return target.focus_ins() > 0; }, 30s)) << target.output();
  start_kelo();
  ASSERT_TRUE(activate_window("kelo-clipboard-target"));
  {
    ClipboardOwner earlier(dir_.path(), kEarlierClipboard);
    ASSERT_TRUE(eventually([&] { return read_clipboard(dir_.path()) == kEarlierClipboard; }, 15s));

    dictate(1);
    ASSERT_TRUE(eventually([&] { return target.text() == kSentence; }, 30s))
        << target.text().value_or("<no answer>") << "\n"
        << kelo_->log();
    // Put back by Kelo, which owns it now: the program that had it lost it to the paste.
    ASSERT_TRUE(eventually([&] { return read_clipboard(dir_.path()) == kEarlierClipboard; }, 15s));
  }

  EXPECT_EQ(kelo_->quit(), 0);
  EXPECT_TRUE(eventually(
      [&] { return read_file(manager_log).find("serving\n") != std::string::npos; }, 15s))
      << read_file(manager_log);
  EXPECT_EQ(read_clipboard(dir_.path()), kEarlierClipboard) << "the clipboard died with Kelo";
}

}  // namespace
}  // namespace kelo::testing
