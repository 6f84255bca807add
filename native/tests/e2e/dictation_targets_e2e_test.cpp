// Whole dictations with live preview off (the clipboard delivery) into targets that need more
// than a paste chord, every part real except the recogniser (a loopback stand-in):
// - terminal emulators: xterm takes no paste chord (Ctrl+Shift+V reaches the program as ^V), so
//   the text is typed there; a VTE terminal pastes. A program in each records the bytes its
//   terminal hands it, which must be the dictated text exactly.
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

// A terminal emulator running a recorder: the terminal in raw mode, and every byte it hands the
// program appended to `<base>.out` ("<base>.ready" once it runs).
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

TEST_F(DictationE2ETargets, TerminalsReceiveTheDictatedTextExactly) {
  for (const char* program : {"xterm", "sakura"}) {
    if (!program_on_path(program)) GTEST_SKIP() << program << " is missing";
  }
  start_kelo();
  struct Case {
    const char* kind;
    bool typed;  // xterm has no paste chord
  };
  std::size_t sessions = 0;
  for (const Case& c : {Case{"xterm", true}, Case{"sakura", false}}) {
    SCOPED_TRACE(c.kind);
    const std::string title = std::string("kelo-") + c.kind + "-target";
    TerminalTarget terminal(dir_.path(), c.kind, title);
    ASSERT_TRUE(eventually([&] { return terminal.ready(); }, 30s)) << c.kind << " did not start";
    ASSERT_TRUE(activate_window(title));
    const std::size_t log_before = kelo_->log().size();

    dictate(++sessions);
    EXPECT_TRUE(eventually([&] { return terminal.received() == kSentence; }, 30s))
        << "received: [" << terminal.received() << "]\n"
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
