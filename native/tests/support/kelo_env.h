// What the tests and benchmarks that start the real Kelo as a child give it: private XDG folders
// under one test folder (the runtime folder owner-only, as Kelo demands), where its log lands, and
// the set-up that holds its Whisper pre-warm on the open latch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace kelo::testing {

using ChildEnv = std::map<std::string, std::string>;

// Config, data and runtime folders under `dir` and the environment that names them.
inline ChildEnv private_kelo_env(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (const char* sub : {"config", "data", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// Kelo's diagnostics log in the folders of private_kelo_env(dir).
inline std::filesystem::path kelo_log_file(const std::filesystem::path& dir) {
  return dir / "data" / "com.kelo.app" / "logs" / "kelo_diagnostics.log";
}

// The folders of private_kelo_env(dir) with local Whisper "tiny" chosen and a model file of its
// pinned size, whose check (the start-up pre-warm) waits on the latch in <dir>/latch: `preload`
// is the open-latch library; writing <dir>/latch/release lets the check go on.
inline ChildEnv latched_whisper_prewarm_env(const std::filesystem::path& dir,
                                            const std::string& preload) {
  namespace fs = std::filesystem;
  constexpr std::uintmax_t kTinyModelBytes = 77691713;
  ChildEnv env = private_kelo_env(dir);
  const fs::path config = dir / "config" / "com.kelo.app";
  fs::create_directories(config);
  write_file(config / "settings.json",
             R"({"transcription_mode":"local","local_engine":"whisper","model_name":"tiny"})");
  const fs::path models = dir / "data" / "com.kelo.app" / "models";
  fs::create_directories(models);
  { std::ofstream(models / "ggml-tiny.bin"); }
  fs::resize_file(models / "ggml-tiny.bin", kTinyModelBytes);
  fs::create_directories(dir / "latch");
  env["LD_PRELOAD"] = preload;
  env["KELO_TEST_LATCH_SUFFIX"] = "/ggml-tiny.bin";
  env["KELO_TEST_LATCH_DIR"] = (dir / "latch").string();
  return env;
}

}  // namespace kelo::testing
