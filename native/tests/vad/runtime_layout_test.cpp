// Where ONNX Runtime comes from: Kelo does not link it (so it starts without it), a program in the
// build tree finds the set-up's copy, and an installed program finds the one beside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelo::vad {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::TempDir;

// The probe's line, or its standard error after "failed: ".
std::string run_probe(const fs::path& program, const fs::path& dir) {
  ChildOptions options;
  options.log_path = (dir / "probe.out").string();
  options.capture_stderr = true;
  ChildProcess probe({program.string()}, options);
  const auto code = probe.wait_for(std::chrono::seconds(60));
  const std::string err = probe.stderr_text();
  if (code != 0) return "failed: " + err;
  std::string out = testing::read_file(dir / "probe.out");
  out.erase(out.find_last_not_of('\n') + 1);
  return out;
}

TEST(OnnxRuntimeLayout, KeloDoesNotLinkTheRuntime) {
  TempDir dir;
  const fs::path kelo = KELO_PROGRAM;
  ASSERT_TRUE(fs::exists(kelo));
  ChildProcess readelf({"readelf", "-d", kelo.string()}, (dir / "dynamic").string());
  ASSERT_EQ(readelf.wait_for(std::chrono::seconds(60)), 0);
  const std::string dynamic = testing::read_file(dir / "dynamic");
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos);
  for (std::size_t at = dynamic.find("(NEEDED)"); at != std::string::npos;
       at = dynamic.find("(NEEDED)", at + 1)) {
    const std::string line = dynamic.substr(at, dynamic.find('\n', at) - at);
    EXPECT_EQ(line.find("onnxruntime"), std::string::npos) << line;
  }
}

TEST(OnnxRuntimeLayout, TheBuildTreeUsesTheSetUpsCopyAndAnInstallTheOneBesideIt) {
  TempDir dir;
  const fs::path probe = fs::path(KELO_TEST_SUPPORT_DIR) / "kelo_vad_probe";
  const std::string built = run_probe(probe, dir.path());
  EXPECT_EQ(built, "1.28.2 " + fs::weakly_canonical(KELO_ONNXRUNTIME_LIBRARY).string() + " 0.00")
      << built;

  // An installed layout: the program with the library beside it.
  const fs::path installed = dir / "installed";
  fs::create_directories(installed);
  fs::copy_file(probe, installed / "kelo_vad_probe");
  fs::copy_file(KELO_ONNXRUNTIME_LIBRARY, installed / "libonnxruntime.so");
  const std::string beside = run_probe(installed / "kelo_vad_probe", dir.path());
  EXPECT_EQ(beside, "1.28.2 " + (installed / "libonnxruntime.so").string() + " 0.00") << beside;
}

}  // namespace
}  // namespace kelo::vad
