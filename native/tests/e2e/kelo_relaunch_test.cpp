// relaunch_app in the real program: the new Kelo starts with the same arguments, waits for the old
// one to end and then holds the single instance; when the new one cannot start, Kelo runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/kelo_env.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using kelo::testing::eventually;

using namespace std::chrono_literals;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Signal 0 delivers nothing and only tests whether the pid can be signalled, so a zombie still
// counts as alive until it is reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A relaunched Kelo is not a child the test can wait for, so the tests find it through the record
// folder: each recording process leaves a file named after its pid, which records() turns into a
// map from pid to arguments.
class KeloRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
    env_ = kelo::testing::private_kelo_env(dir_.path());
    // The folder is made before any launch because the iterator in records() throws when it is
    // missing.
    fs::create_directories(dir_ / "records");
    env_["KELO_TEST_RECORD_DIR"] = (dir_ / "records").string();
  }
  void TearDown() override {
    // The relaunched Kelo is nobody's child here: end it by its recorded id.
    for (pid_t pid : strays_) {
      ::kill(pid, SIGTERM);
      if (!eventually([&] { return !alive(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
  }
  // The processes that recorded their arguments, by id.
  std::map<pid_t, std::string> records() const {
    std::map<pid_t, std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_ / "records")) {
      // Other files here, such as relaunch-error, have no pid as their name, and std::stoi would
      // throw on them.
      if (entry.path().extension() != ".args") continue;
      // A file 4242.args becomes the key 4242 with the file's text as its value.
      found[std::stoi(entry.path().stem().string())] = kelo::testing::read_file(entry.path());
    }
    return found;
  }
  fs::path log() const { return kelo::testing::kelo_log_file(dir_.path()); }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> strays_;
};

TEST_F(KeloRelaunch, TheNewKeloHasTheSameArgumentsAndHoldsTheSingleInstance) {
  ChildProcess first({KELO_RELAUNCH_PROBE, "--minimized", "--extra", "two words"},
                     ChildOptions{env_});
  // The test sends no signal here: the first process has to end by itself as part of the relaunch.
  const auto code = first.wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "the old Kelo must end";
  EXPECT_EQ(*code, 0);
  pid_t relaunched = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [pid, args] : records()) {
          if (pid != first.pid()) relaunched = pid;
        }
        return relaunched != 0;
      },
      60s))
      << kelo::testing::read_file(log());
  // Noted before the checks that follow, so that TearDown ends the process even when one of them
  // fails.
  strays_.push_back(relaunched);
  // One argument per line without the program name; "two words" on a single line shows that an
  // argument with a space was not split.
  EXPECT_EQ(records().at(relaunched), "--minimized\n--extra\ntwo words\n");
  EXPECT_EQ(records().at(first.pid()), "--minimized\n--extra\ntwo words\n");
  EXPECT_TRUE(alive(relaunched));

  // A later launch hands over to the relaunched Kelo, which shows its window.
  ChildProcess later({KELO_RELAUNCH_PROBE}, ChildOptions{env_});
  const auto later_code = later.wait_for(20s);
  ASSERT_TRUE(later_code.has_value());
  EXPECT_EQ(*later_code, 0);
  // A launch that hands over ends without leaving a record.
  EXPECT_EQ(records().count(later.pid()), 0u);
  kelo::testing::XQuery x;
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(eventually(
      [&] {
        auto window = x.find_window(relaunched, "main");
        // The relaunched Kelo was started with --minimized, so a visible main window is the effect
        // of the later launch.
        return window && x.viewable(*window);
      },
      15s));
  EXPECT_NE(kelo::testing::read_file(log()).find("[INFO] [App] Relaunching Kelo"),
            std::string::npos);
}

TEST_F(KeloRelaunch, WhenTheNewKeloCannotStartKeloRunsOn) {
  // The test runs a private copy, so the built probe that other tests use stays in place.
  const fs::path copy = dir_ / "kelo-copy";
  fs::copy_file(KELO_RELAUNCH_PROBE, copy);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace);
  auto env = env_;
  env["KELO_TEST_RELAUNCH_UNLINK_SELF"] = "1";
  ChildProcess kelo({copy.string(), "--minimized"}, ChildOptions{env});
  const fs::path error = dir_ / "records" / "relaunch-error";
  // Waits for text and not just for the file, which can exist before its message is written.
  ASSERT_TRUE(eventually([&] { return !kelo::testing::read_file(error).empty(); }, 60s))
      << kelo::testing::read_file(log());
  EXPECT_EQ(kelo::testing::read_file(error),
            "Failed to relaunch Kelo: No such file or directory (os error 2)");
  // No exit code after a second means the process is still running.
  EXPECT_FALSE(kelo.wait_for(1s).has_value()) << "Kelo runs on";
  // The one record is Kelo's own; no second process got as far as recording.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_NE(kelo::testing::read_file(log()).find(
                "[ERROR] [App] Failed to relaunch Kelo: No such file or directory (os error 2)"),
            std::string::npos);
  ::kill(kelo.pid(), SIGTERM);
  // Exit code 0 on SIGTERM shows that Kelo can still shut down normally after the failed relaunch.
  const auto code = kelo.wait_for(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
