/*
 * Both halves of a relaunch: the old process spawns its successor with its own process id in an
 * environment variable, and the successor reads that id at start-up and waits for the process to
 * end.
 */
#include "app/relaunch.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "diagnostics/logger.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kelo::app {
namespace {

util::Status relaunch_failed(const std::string& reason) {
  const std::string text = "Failed to relaunch Kelo: " + reason;
  diagnostics::log_error("App", text);
  return util::fail(text);
}

// The link of a file replaced while it ran (an update) reads "<path> (deleted)"; the path itself
// now holds the new program.
std::filesystem::path current_file(std::filesystem::path link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = link.string();
  // For example, "/usr/bin/kelo (deleted)" has 23 characters and loses the last 10, leaving
  // "/usr/bin/kelo". The size check keeps a bare suffix from becoming an empty path.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
  }
  return text;
}

}  // namespace

util::Status start_relaunched_kelo(const std::vector<std::string>& args,
                                   std::optional<std::filesystem::path> executable) {
  if (!executable) executable = platform::executable_path();
  if (!executable) return relaunch_failed("the program's own path cannot be read");
  platform::ProcessSpec spec;
  spec.program = current_file(*executable);
  // The emptiness check matters: `begin() + 1` on an empty vector is undefined.
  if (!args.empty()) spec.args.assign(args.begin() + 1, args.end());
  spec.env.emplace_back(std::string(kRelaunchWaitPidVariable), std::to_string(::getpid()));
  spec.stdin_mode = platform::StdioMode::Null;
  spec.stdout_mode = platform::StdioMode::Inherit;
  spec.stderr_mode = platform::StdioMode::Inherit;
  if (auto started = platform::spawn_detached(spec); !started) {
    return relaunch_failed(started.error());
  }
  diagnostics::log_info("App", "Relaunching Kelo");
  return {};
}

void wait_for_relaunching_kelo(std::chrono::milliseconds limit) {
  const std::string name(kRelaunchWaitPidVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  const std::string text(value);
  ::unsetenv(name.c_str());
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole value must be one number: "123x", an empty value or one too large for 32 bits means
  // no wait. 0 and 1 are refused too, since neither can be a Kelo that is about to leave.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return;
  (void)platform::wait_for_process_exit(pid, limit);
}

}  // namespace kelo::app
