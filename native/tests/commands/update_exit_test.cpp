// install_app_update with the real end of the program: a separate program asks for the update
// through the dispatcher; it must end with code 0 and no answer, and the signed installer it
// started must run on after it, with its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "update_rig.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelo::testing::UpdateRig;

namespace {

// Waits (at most a minute) until the process given by --wait-pid is gone, then notes its arguments
// and whether that process was gone.
std::string waiting_installer(const fs::path& marker) {
  const std::string m = marker.string();
  return "#!/bin/sh\n"
         "pid=''; previous=''\n"
         "for a in \"$@\"; do [ \"$previous\" = --wait-pid ] && pid=$a; previous=$a; done\n"
         "i=0\n"
         "while [ -e /proc/$pid ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
         "gone=yes; [ -e /proc/$pid ] && gone=no\n"
         "printf '%s\\ngone=%s\\n' \"$*\" \"$gone\" > '" +
         m +
         ".tmp'\n"
         "mv '" +
         m + ".tmp' '" + m + "'\n";
}

}  // namespace

TEST(UpdateExit, InstallEndsTheProgramWithCodeZeroAndTheInstallerRunsAfterIt) {
  UpdateRig rig;
  rig.offer("1.2.0", waiting_installer(rig.marker()));
  const fs::path logs = rig.dir / "logs";
  kelo::testing::ChildOptions options;
  options.capture_stderr = true;
  options.log_path = (rig.dir / "answer").string();
  kelo::testing::ChildProcess program(
      {KELO_UPDATE_EXIT_PROGRAM, rig.url("/latest.json"),
       kelo::testing::release_kit().configured_pubkey(), rig.updates().string(),
       (rig.dir / "app").string(), logs.string(), "1.0.10"},
      options);
  const auto code = program.wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << program.stderr_text();
  EXPECT_EQ(kelo::testing::read_file(rig.dir / "answer"), "") << "no answer reached the page";

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(rig.marker()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(rig.marker()));
  EXPECT_EQ(kelo::testing::read_file(rig.marker()),
            "--from 1.0.10 --to 1.2.0 --app-dir " + (rig.dir / "app").string() + " --wait-pid " +
                std::to_string(program.pid()) + "\ngone=yes\n");
  // The log line was written before the program ended.
  const std::string log = kelo::testing::read_file(logs / "kelo_diagnostics.log");
  EXPECT_EQ(kelo::testing::count_occurrences(log, "[INFO] [Updater] Update download completed"), 1u)
      << log;
}
