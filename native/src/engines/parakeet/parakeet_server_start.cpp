/*
 * Picks a Parakeet server program, works out its provider label and arguments, and starts it as a
 * child process that counts as ready once it has answered a warm-up inference. The path decides
 * the label: a program under a GPU folder gets that folder's name, anything else "cpu".
 * spawn_parakeet_server runs the attempts; start_attempt reserves a port, spawns the child and
 * hands it to await_readiness, which polls until it is ready, has failed, is aborted or is out of
 * time. Failures travel upwards as text, and that text also decides whether another attempt
 * follows, so the messages and the retry test have to change together.
 */
#include "engines/parakeet/parakeet_server_start.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "engines/support/child_support.h"
#include "engines/whisper/whisper_paths.h"
#include "platform/net.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAborted = kParakeetStartAbortedText;

std::string path_text(const fs::path& path) {
  // Bytes that are not UTF-8 become U+FFFD, as the child's command line is text.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(path.native());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Lower-cases through ICU instead of byte by byte, so letters outside ASCII in a folder name stay
// valid UTF-8.
std::string lower_case(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower();
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Why a started child is not ready; `with_output` when the child's last output lines belong after
// the message (they are read once the child is gone and its pumps have drained its pipes).
struct NotReady {
  std::string message;
  bool with_output = true;
};

// Readiness of one started child; the failure text without the wrapper. The warm-up is sent only
// once the port's listener is the child's own: a program that took the port after it was reserved
// never counts as the server.
std::optional<NotReady> await_readiness(platform::ChildProcess& child, std::uint16_t port,
                                        std::string_view provider,
                                        const std::function<bool()>& abort,
                                        const ParakeetEngineConfig& config) {
  // Any label other than exactly "cpu" gets the GPU limit.
  const auto deadline =
      provider == "cpu" ? config.cpu_readiness_deadline : config.gpu_readiness_deadline;
  const auto start = Clock::now();
  // Lives outside the loop so that a foreign listener is logged once per attempt, not on each
  // poll.
  bool foreign_listener_noted = false;
  for (;;) {
    if (abort && abort()) return NotReady{std::string(kAborted), false};
    // Two layers: an error means the child's state could not be read, while an empty value means
    // it is still running. Looking at this before the port reports a crashed child at once with
    // its exit status, instead of waiting out the deadline.
    auto exited = child.try_wait();
    if (!exited) return NotReady{"Failed to inspect sidecar state: " + exited.error(), false};
    if (exited->has_value()) {
      return NotReady{"sidecar exited before becoming ready (" + exit_status_text(**exited) + ")"};
    }
    // Set afresh on each pass, so a time-out reports what the last check saw, not an earlier
    // state.
    std::string not_connected;
    switch (platform::loopback_port_listener(port, child.id())) {
      case platform::PortListener::None:
        not_connected = "nothing listens on the port";
        break;
      case platform::PortListener::Other:
        not_connected = "another program listens on the port";
        if (!foreign_listener_noted) {
          foreign_listener_noted = true;
          diagnostics::log_warn("Sidecar", foreign_port_listener_text(port, "Parakeet"));
        }
        break;
      case platform::PortListener::Process: {
        const WarmUpOutcome outcome = warm_up_parakeet_server(port, config.client, abort);
        // Quitting (or the GPU install) wins over whatever the interrupted warm-up reported.
        if (abort && abort()) return NotReady{std::string(kAborted), false};
        // A failed inference ends this attempt, because the server was reached and could not do
        // its work. A refused connection just goes back to polling, as the child may still be
        // loading.
        switch (outcome.kind) {
          case WarmUpOutcome::Kind::Ready:
            diagnostics::log_info("Sidecar", "Parakeet " + std::string(provider) +
                                                 " inference warm-up completed in " +
                                                 std::to_string(outcome.elapsed_ms) + " ms");
            return std::nullopt;
          case WarmUpOutcome::Kind::Failed:
            return NotReady{"sidecar failed functional inference warm-up: " + outcome.message};
          case WarmUpOutcome::Kind::NotConnected:
            not_connected = outcome.message;
            break;
        }
        break;
      }
    }
    // Tested after a full check, so even a zero deadline gives the child one look. A warm-up
    // already running is not cut short here; its own limits come from config.client, so the total
    // wait can exceed the deadline.
    if (Clock::now() - start < deadline) {
      std::this_thread::sleep_for(config.readiness_poll);
      continue;
    }
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    return NotReady{"sidecar did not accept WebSocket connections on port " + std::to_string(port) +
                    " within " + std::to_string(seconds) + " seconds: " + not_connected};
  }
}

// Recognises the messages await_readiness builds, found anywhere in the text because start_attempt
// puts the provider in front and may add output behind. Rewording one of them there without
// changing it here would silently end its retries. Aborts, an unreadable child state and port or
// spawn errors have no such phrase of their own and so end the start.
bool is_retried(const std::string& error) {
  for (std::string_view part :
       {"exited before becoming ready", "did not accept WebSocket connections",
        "failed functional inference warm-up"}) {
    if (error.find(part) != std::string::npos) return true;
  }
  return false;
}

// One complete try with its own port and child. Messages about readiness start with the provider,
// for example "cuda sidecar failed readiness: ...", while port and spawn errors are passed on
// without that prefix.
util::Result<ParakeetServer> start_attempt(const fs::path& program, std::string_view provider,
                                           const std::vector<std::string>& arguments,
                                           const std::function<bool()>& abort,
                                           const ParakeetEngineConfig& config) {
  // Nothing is forked once the start is to be given up (a CPU fall-back after an aborted GPU start
  // included).
  if (abort && abort()) {
    return util::fail(std::string(provider) +
                      " sidecar failed readiness: " + std::string(kAborted));
  }
  // Reserved anew per attempt, so a port lost to another program does not spoil the next try.
  auto port = reserve_local_port();
  if (!port) return util::fail(port.error());
  platform::ProcessSpec command;
  command.program = program;
  command.args = arguments;
  command.args.push_back("--port=" + std::to_string(*port));
  command.args.push_back("--provider=" + std::string(provider));
  // A GPU build finds its ONNX Runtime libraries beside it, as the loader would on Windows.
  command.env = library_path_env({program.parent_path()});
  command.stdout_mode = platform::StdioMode::Pipe;
  command.stderr_mode = platform::StdioMode::Pipe;
  command.kill_with_kelo = true;

  // The group is an extra: failing to create it or to attach the child is logged and the start
  // goes on without it.
  std::optional<platform::KillOnCloseGroup> job;
  if (auto created = create_kill_on_close_job(); created) {
    job = std::move(*created);
  } else {
    diagnostics::log_warn("Sidecar",
                          "Could not create Parakeet kill-on-close Job Object: " + created.error());
  }
  auto child = platform::spawn_process(command);
  if (!child) {
    return util::fail("Failed to spawn Parakeet server '" + program.string() + "' (" +
                      std::string(provider) + "): " + child.error());
  }
  if (job) {
    if (auto assigned = assign_process_to_job(*job, *child); !assigned) {
      diagnostics::log_warn("Sidecar", "Could not attach Parakeet to a kill-on-close Job Object: " +
                                           assigned.error());
      // Dropped so that the server record does not carry a group its child is not in.
      job.reset();
    }
  }
  // Reading starts before the readiness wait, since a child whose pipe fills up would block on its
  // own output and never become ready.
  SidecarLogReaders readers = spawn_sidecar_log_readers(*child);
  // Kept separately because the readers are moved into the process record on the next line, and
  // the tail is read after that record has been released.
  auto ring = readers.diagnostics;
  ServerChild process(std::move(*child), std::move(job), std::move(readers));
  if (auto not_ready = await_readiness(process.child, *port, provider, abort, config)) {
    // Ends the child and joins its pumps, so the tail holds its lines up to the end of its output.
    process.release();
    std::string message = std::move(not_ready->message);
    const std::string tail = not_ready->with_output ? sidecar_output_tail(*ring) : std::string();
    if (!tail.empty()) message += ": " + tail;
    return util::fail(std::string(provider) + " sidecar failed readiness: " + message);
  }
  ParakeetServer server;
  // From here the returned record owns the child, its group and its log readers.
  server.process = std::move(process);
  server.provider = std::string(provider);
  server.executable = program;
  server.port = *port;
  return server;
}

}  // namespace

util::Result<fs::path> locate_sherpa_server_executable(const ParakeetEngineConfig& config) {
  auto resource = config.folders.resource_dir();
  if (!resource) return util::fail("Failed to get resource dir: " + resource.error());
  // The executable_dir callback may be unset; the candidates are then built without Kelo's own
  // folder.
  const auto exe_dir =
      config.folders.executable_dir ? config.folders.executable_dir() : std::optional<fs::path>{};
  for (const auto& candidate : program_candidates(*resource, exe_dir, kSherpaServerProgram)) {
    if (is_usable_program_file(candidate)) return candidate;
  }
  if (auto hit = find_file_recursive(*resource, kSherpaServerProgram)) return *hit;
  return util::fail("Failed to find sidecar file '" + std::string(kSherpaServerProgram) +
                    "' or alternatives in candidates.");
}

// Loads the settings on each call, so a changed acceleration takes effect at the next start. With
// "cuda" it looks in "binaries/cuda/bin" under the local data folder. An unknown data folder or an
// incomplete installation leads to the CPU build, not to an error.
util::Result<fs::path> choose_parakeet_server_program(const ParakeetEngineConfig& config) {
  const settings::Settings settings = load_parakeet_settings_or_defaults(config);
  const std::string& acceleration = settings.local_acceleration;
  if (acceleration == "cpu") return locate_sherpa_server_executable(config);
  auto local = config.folders.local_data_dir();
  if (!local) return locate_sherpa_server_executable(config);
  const fs::path folder = *local / "binaries" / acceleration / "bin";
  const fs::path gpu = folder / kSherpaServerProgram;
  // Keeps fs::exists from throwing; a library that cannot be examined counts as not installed.
  std::error_code ec;
  const bool installed =
      is_usable_program_file(gpu) && fs::exists(folder / kOnnxRuntimeLibrary, ec) &&
      (acceleration != "cuda" || fs::exists(folder / kOnnxRuntimeCudaLibrary, ec));
  return installed ? util::Result<fs::path>(gpu) : locate_sherpa_server_executable(config);
}

// "/data/Binaries/CUDA/bin/server" becomes "/data/binaries/cuda/bin/server" and yields "cuda". The
// slash before "binaries" is part of the match, so a relative path that begins with
// "binaries/cuda/" yields "cpu".
std::string sherpa_provider_for_executable(const fs::path& program) {
  std::string text = lower_case(path_text(program));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.find("/binaries/cuda/") != std::string::npos) return "cuda";
  if (text.find("/binaries/directml/") != std::string::npos) return "directml";
  return "cpu";
}

// The model files are matched to options by position, so the caller must pass encoder, decoder,
// joiner and tokens in that order. A shorter list leaves out the later options and entries past
// the fourth are ignored.
std::vector<std::string> parakeet_server_arguments(const std::vector<fs::path>& model,
                                                   unsigned threads, const fs::path& log_file,
                                                   unsigned max_utterance_secs) {
  static constexpr const char* kOptions[] = {"--encoder=", "--decoder=", "--joiner=", "--tokens="};
  std::vector<std::string> args;
  for (std::size_t i = 0; i < 4 && i < model.size(); ++i) {
    args.push_back(kOptions[i] + path_text(model[i]));
  }
  args.push_back("--feat-dim=128");
  args.push_back("--num-work-threads=" + std::to_string(threads));
  args.push_back("--max-utterance-length=" + std::to_string(max_utterance_secs));
  args.push_back("--log-file=" + path_text(log_file));
  return args;
}

util::Result<ParakeetServer> spawn_parakeet_server(const fs::path& program,
                                                   std::string_view provider,
                                                   const std::vector<std::string>& arguments,
                                                   const std::function<bool()>& abort,
                                                   const ParakeetEngineConfig& config) {
  // A configured 0 still gives one attempt.
  const unsigned attempts = std::max(1U, config.start_attempts);
  std::string previous;
  // With 3 attempts there are at most two pauses, before the second and the third, and the third
  // error is the one returned. An abort during a pause is noticed when start_attempt begins, so
  // its text then replaces the earlier failure.
  for (unsigned n = 1;; ++n) {
    if (n >= 2) {
      diagnostics::log_warn("Sidecar", "Parakeet " + std::string(provider) + " startup attempt " +
                                           std::to_string(n) + "/" + std::to_string(attempts) +
                                           " after: " + previous);
      std::this_thread::sleep_for(config.attempt_pause);
    }
    auto server = start_attempt(program, provider, arguments, abort, config);
    if (server) return server;
    if (n >= attempts || !is_retried(server.error())) return util::fail(server.error());
    previous = server.error();
  }
}

}  // namespace kelo::engines
