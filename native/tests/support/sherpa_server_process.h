// Kelo's own Parakeet server program (KELO_SHERPA_SERVER: built into binaries/ beside the real
// sherpa-onnx library) as a real child process: started with the tiny model's files, its standard
// error kept line by line and its standard output kept whole, both read as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kelo::testing {

inline std::filesystem::path sherpa_server_program() { return KELO_SHERPA_SERVER; }

// The model options of the server's command line, as Kelo passes them.
inline std::vector<std::string> sherpa_model_args(const std::filesystem::path& model) {
  return {"--encoder=" + (model / "encoder.onnx").string(),
          "--decoder=" + (model / "decoder.onnx").string(),
          "--joiner=" + (model / "joiner.onnx").string(),
          "--tokens=" + (model / "tokens.txt").string(), "--feat-dim=128"};
}

class SherpaServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // the whole command line after the program
    std::filesystem::path program = sherpa_server_program();
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };

  explicit SherpaServerProcess(Options options) {
    platform::ProcessSpec spec;
    spec.program = options.program;
    spec.args = std::move(options.args);
    spec.env = std::move(options.env);
    auto child = platform::spawn_process(spec);
    if (!child) throw std::runtime_error("cannot start the server: " + child.error());
    child_ = std::move(*child);
    pump(err_thread_, *child_.take_stderr(), err_);
    pump(out_thread_, *child_.take_stdout(), out_);
  }
  ~SherpaServerProcess() {
    if (child_.valid()) {
      (void)child_.kill();
      (void)child_.wait();
    }
    if (err_thread_.joinable()) err_thread_.join();
    if (out_thread_.joinable()) out_thread_.join();
  }
  SherpaServerProcess(const SherpaServerProcess&) = delete;
  SherpaServerProcess& operator=(const SherpaServerProcess&) = delete;

  std::uint32_t pid() const { return child_.id(); }

  // Standard error as far as its reader thread has taken it in, and its complete lines: each
  // stream has a thread of its own, so a line on stdout says nothing about stderr. Wait for a line
  // a test expects with wait_for_stderr/wait_for_stdout.
  std::string stderr_text() const { return err_.text(); }
  std::vector<std::string> stderr_lines() const {
    std::vector<std::string> lines;
    const std::string text = err_.text();
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Standard output as far as its reader thread has taken it in.
  std::string stdout_text() const { return out_.text(); }

  // Until standard error holds `needle`, the streams end, or the limit passes.
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return err_.wait_for(needle, limit);
  }
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return out_.wait_for(needle, limit);
  }

  // The exit code (128 + the signal for a killed program), once it has ended by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto status = child_.try_wait();
      if (status.ok() && status->has_value()) {
        if (err_thread_.joinable()) err_thread_.join();
        if (out_thread_.joinable()) out_thread_.join();
        const auto& s = **status;
        return s.signal ? 128 + *s.signal : s.code.value_or(-1);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void kill() {
    (void)child_.kill();
    (void)child_.wait();
  }

  // A memory figure of /proc/PID/status in bytes: "VmRSS" (resident now) or "VmHWM" (its peak).
  double memory_bytes(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
    }
    return 0;
  }

 private:
  struct Stream {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string data;
    bool ended = false;

    std::string text() const {
      std::lock_guard lock(mutex);
      return data;
    }
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] {
        return ended || data.find(needle) != std::string::npos;
      }) && data.find(needle) != std::string::npos;
    }
  };

  static void pump(std::thread& thread, platform::PipeReader pipe, Stream& stream) {
    thread = std::thread([pipe = std::move(pipe), &stream]() mutable {
      char buffer[4096];
      for (;;) {
        auto got = pipe.read(buffer, sizeof buffer);
        std::lock_guard lock(stream.mutex);
        if (!got || *got == 0) {
          stream.ended = true;
          stream.changed.notify_all();
          return;
        }
        stream.data.append(buffer, *got);
        stream.changed.notify_all();
      }
    });
  }

  platform::ChildProcess child_;
  Stream err_;
  Stream out_;
  std::thread err_thread_;
  std::thread out_thread_;
};

}  // namespace kelo::testing
