// The GPU runtime commands through the dispatcher with the product's configuration: on a machine
// without the NVIDIA driver both checks answer false and a download is refused, and the answers of
// cancel and delete reach the page as they are.
#include <gtest/gtest.h>

#include "artifacts/artifact_state.h"
#include "artifacts/gpu/gpu_runtime_files.h"
#include "artifacts/gpu/library_search.h"
#include "command_harness.h"
#include "commands/command_table.h"
#include "engines/support/engine_state.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kelo::testing::Answered;

namespace {

// Runs the product's own command table against a temporary data folder, so the tests can create
// and delete files without touching the user's data.
class GpuCommands : public ::testing::Test {
 protected:
  GpuCommands() {
    // Set before the table and the states are built, so whatever looks up the data folder from
    // here on lands in the temporary one.
    env.set("XDG_DATA_HOME", data.path().string());
    harness.table = kelo::commands::build_command_table();
    // Both states are registered with the app before the first command is dispatched.
    harness.app().manage(std::make_shared<kelo::artifacts::ArtifactState>());
    harness.app().manage(std::make_shared<kelo::engines::EngineState>());
  }
  // A command that was not taken becomes a failed answer with its own text and a count of 0, so
  // the test reports a mismatch and does not read an empty optional.
  Answered call(const std::string& command, nlohmann::json args) {
    auto answered = harness.dispatch(command, std::move(args));
    return answered.value_or(Answered{false, "not dispatched", 0});
  }

  // Members are destroyed in reverse order: the harness goes before the folder its commands work
  // in, and the environment guard goes last.
  kelo::testing::ScopedEnv env;
  kelo::testing::TempDir data;
  kelo::testing::CommandHarness harness;
};

TEST_F(GpuCommands, WithoutTheDriverBothChecksAnswerFalseAndADownloadIsRefused) {
  // On a machine with the driver the expected answers do not hold, so the test is skipped and not
  // failed.
  if (kelo::artifacts::nvidia_driver_present(kelo::artifacts::current_library_search())) {
    GTEST_SKIP() << "this machine has an NVIDIA driver";
  }
  struct Case {
    std::string command;
    nlohmann::json args;
    bool ok;
    std::string text;
  };
  // Provider names are matched by exact case, so "CUDA" is invalid where "cuda" is known. The set
  // of names depends on the command: directml can be checked and deleted, but cancelling it is
  // "Invalid provider". A download refuses it with a reason of its own, even though the terms are
  // accepted.
  const Case cases[] = {
      {"check_nvidia_runtime_on_path", nlohmann::json::object(), true, "false"},
      {"check_nvidia_driver", nlohmann::json::object(), true, "false"},
      {"check_gpu_downloaded", {{"provider", "cuda"}}, true, "false"},
      {"check_gpu_downloaded", {{"provider", "directml"}}, true, "false"},
      {"check_gpu_downloaded", {{"provider", "cpu"}}, false, "Invalid provider"},
      {"download_gpu_binaries",
       {{"provider", "cuda"}, {"acceptedNvidiaTerms", true}},
       false,
       "NVIDIA driver not found (libcuda.so.1)"},
      {"download_gpu_binaries",
       {{"provider", "directml"}, {"acceptedNvidiaTerms", true}},
       false,
       "DirectML is not available on Linux; use CUDA or CPU"},
      {"cancel_gpu_download", {{"provider", "directml"}}, false, "Invalid provider"},
      {"cancel_gpu_download",
       {{"provider", "cuda"}},
       false,
       "No active GPU download for 'cuda' to cancel"},
      {"delete_gpu_binaries", {{"provider", "CUDA"}}, false, "Invalid provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answered answered = call(c.command, c.args);
    EXPECT_EQ(answered.ok, c.ok);
    EXPECT_EQ(answered.text, c.text);
  }
  // Refused before anything was created.
  EXPECT_FALSE(fs::exists(kelo::platform::app_local_data_dir().value() / "binaries"));
}

// The driver's library in the library search is what the page asks about before NVIDIA's terms.
TEST_F(GpuCommands, TheDriverCheckFollowsTheLibrarySearch) {
  // With a real driver the answer would be true whatever the test puts into the search, so it
  // would prove nothing.
  if (kelo::artifacts::nvidia_driver_present(kelo::artifacts::current_library_search())) {
    GTEST_SKIP() << "this machine has an NVIDIA driver";
  }
  kelo::testing::TempDir libraries;
  // The file holds plain text and could not be loaded as a library, so a true answer shows that
  // the check goes by finding the name.
  kelo::testing::write_file(libraries.path() / "libcuda.so.1", "a stand-in of the driver");
  // The variable changes after the fixture has built its table, so the check must read the search
  // path at the time of the call and not keep an earlier one.
  env.set("LD_LIBRARY_PATH", libraries.path().string());
  const Answered answered = call("check_nvidia_driver", nlohmann::json::object());
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.text, "true");
  EXPECT_EQ(call("check_nvidia_runtime_on_path", nlohmann::json::object()).text, "false")
      << "the driver alone is not the runtime";
}

TEST_F(GpuCommands, MissingConsentArgumentIsTheDispatchersRefusal) {
  // The provider is valid and only the consent is left out. Decoding fails before the body runs,
  // so the result does not depend on a driver and no skip is needed.
  const Answered answered = call("download_gpu_binaries", {{"provider", "cuda"}});
  EXPECT_FALSE(answered.ok);
  // The refusal must name the missing argument, which the body's own refusals tested above do not.
  EXPECT_NE(answered.text.find("acceptedNvidiaTerms"), std::string::npos) << answered.text;
}

TEST_F(GpuCommands, DeleteDirectmlRemovesItsFolderAndAnswersNullEitherWay) {
  const fs::path folder = kelo::platform::app_local_data_dir().value() / "binaries" / "directml";
  // The inner folder makes the deletion remove a folder that is not empty.
  fs::create_directories(folder / "bin");
  const Answered first = call("delete_gpu_binaries", {{"provider", "directml"}});
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.text, "null");
  EXPECT_FALSE(fs::exists(folder));
  // Nothing is left to delete by now, and that still counts as success.
  const Answered second = call("delete_gpu_binaries", {{"provider", "directml"}});
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.text, "null");
}

}  // namespace
