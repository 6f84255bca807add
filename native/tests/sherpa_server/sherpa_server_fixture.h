// Kelo's Parakeet server program as a real child process on the real sherpa-onnx library, with the
// tiny Parakeet-shaped model written at test time: started with Kelo's command line on a free port,
// and the sounds the model turns into its phrase.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engines/support/sidecar_output.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sherpa_server_client.h"
#include "support/sherpa_server_process.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet_model.h"

namespace kelo::testing {

namespace fs = std::filesystem;

inline std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> out(n);
  for (auto& v : out) v = normal(random);
  return out;
}

inline std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
  return out;
}

class SherpaServerFixture : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  void SetUp() override { write_tiny_parakeet_model(model_); }

  // The server with Kelo's command line on `port` (and `extra` after it), just started.
  std::unique_ptr<SherpaServerProcess> launch(std::uint16_t port,
                                              const std::vector<std::string>& extra,
                                              const fs::path& model = {}, Env env = {}) {
    port_ = port;
    auto args = sherpa_model_args(model.empty() ? model_ : model);
    for (const std::string arg :
         {"--num-work-threads=4", "--max-utterance-length=1200", "--provider=cpu"}) {
      args.push_back(arg);
    }
    args.push_back("--log-file=" + log_file_.string());
    args.push_back("--port=" + std::to_string(port_));
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<SherpaServerProcess>(
        SherpaServerProcess::Options{args, sherpa_server_program(), std::move(env)});
  }

  // True once the server has said that it cannot listen: another program took the port after it
  // was picked.
  static bool lost_its_port(const SherpaServerProcess& server) {
    return server.stderr_text().find("Failed to listen on ") != std::string::npos;
  }

  // The server with Kelo's command line (and `extra` after it), listening: on a fresh port when
  // the one picked was taken before the server could bind it.
  std::unique_ptr<SherpaServerProcess> start(std::vector<std::string> extra = {},
                                             const fs::path& model = {}, const Env& env = {}) {
    auto server = start_on_free_port([&](std::uint16_t port) {
      auto launched = launch(port, extra, model, env);
      const bool listening = launched->wait_for_stderr("Number of work threads: ");
      if (!listening && lost_its_port(*launched)) launched.reset();
      return launched;
    });
    if (!server) throw std::runtime_error("every port picked for the server was taken");
    EXPECT_NE(server->stderr_text().find("Number of work threads: "), std::string::npos)
        << server->stderr_text();
    return server;
  }

  static void expect_routine_stderr(const SherpaServerProcess& server) {
    for (const auto& line : server.stderr_lines()) {
      EXPECT_TRUE(engines::is_routine_sherpa_log_line(line)) << "not routine: " << line;
    }
  }

  TempDir dir_;
  fs::path model_ = dir_ / "model";
  fs::path log_file_ = dir_ / "server-log.txt";
  std::uint16_t port_ = 0;
};

}  // namespace kelo::testing
