/*
 * Keeps one whisper.cpp server child ready for the chosen model. A start resolves the program, the
 * folders and the checked model file, reuses the recorded child if it still fits, and otherwise
 * shuts it down, spawns a new one and polls until that child itself listens on the port. The port
 * and the record then go into the shared EngineState, where the stop, status and error calls find
 * them. The lifecycle lock spans a whole start or stop, while the slot lock guards the record
 * alone, so a status query need not wait for a model to load.
 */
#include "engines/whisper/resident_whisper.h"

#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/model_verification.h"
#include "engines/support/server_records.h"
#include "engines/support/server_supervision.h"
#include "engines/support/sidecar_output.h"
#include "engines/whisper/whisper_models.h"
#include "engines/whisper/whisper_paths.h"
#include "platform/net.h"

namespace kelo::engines {
namespace fs = std::filesystem;

std::vector<std::string> whisper_server_arguments(const fs::path& model, std::uint16_t port,
                                                  unsigned threads, std::string_view backend) {
  std::vector<std::string> args = {"-m",     model.string(),
                                   "--host", "127.0.0.1",
                                   "--port", std::to_string(port),
                                   "-t",     std::to_string(threads),
                                   "-bo",    "1",
                                   "-bs",    "-1",
                                   "-nt",    "-nf",
                                   "-sow"};
  // whisper.cpp takes "-ng" as "no GPU". The start passes kWhisperBackend, which is "cpu", so its
  // servers get the flag; another label would leave it out.
  if (backend == "cpu") args.push_back("-ng");
  return args;
}

namespace {

// A record is reusable while its child runs; a failing exit query counts as not reusable.
bool is_running(ResidentWhisperServer& server) {
  // try_wait has three outcomes: an error, success without a status (still running), and success
  // with an exit status. The middle one alone counts as running.
  auto exited = server.process.child.try_wait();
  return exited.ok() && !exited->has_value();
}

// Detaches the pumps of a child whose exit could not be queried: they end when its pipes close.
void leave_readers(SidecarLogReaders& readers) {
  for (auto* slot : {&readers.stdout_reader, &readers.stderr_reader}) {
    if (*slot) (*slot)->detach();
    slot->reset();
  }
}

// Kills a child whose start is given up and waits for its pumps.
void abandon_child(platform::ChildProcess& child, SidecarLogReaders& readers) {
  (void)child.kill();
  (void)child.wait();
  // The pumps read until their pipes end, so the join comes after the kill and the wait. Joined
  // first, a live child would keep this call waiting.
  join_log_reader_threads(readers);
}

// Runs in a fixed order: refusals, lookups, reuse test, shutdown of the old server, spawn,
// readiness loop, publication. The caller's lifecycle lock keeps two starts from running these
// steps at once.
util::Status start_or_reuse(EngineState& state, std::string_view model_name,
                            const WhisperEngineConfig& config) {
  // Once Kelo quits, a start (a watchdog poll, a queued pre-warm) forks nothing.
  if (state.shutting_down.load()) return util::fail(std::string(kWhisperStartAbortedText));
  // A change of the GPU runtime blocks the whole call, even when the resident server would have
  // passed the reuse test below.
  if (state.gpu_runtime_changes.load() > 0)
    return util::fail(std::string(kGpuRuntimeChangeHoldText));
  // The lookups and the model check come before the slot is touched, so a missing program or a bad
  // model file returns an error and leaves a running server as it is.
  auto executable = locate_whisper_server_executable(config);
  if (!executable) return util::fail(executable.error());
  const fs::path program = short_path_or_unchanged(*executable);
  const fs::path server_dir = executable->parent_path();
  // A bare file name has no parent folder, and without one there is neither a working folder nor
  // library folders for the child.
  if (server_dir.empty()) return util::fail("Invalid sidecar path");
  const fs::path short_server_dir = short_path_or_unchanged(server_dir);
  auto resource = config.folders.resource_dir();
  if (!resource) return util::fail("Failed to get resource dir: " + resource.error());
  const fs::path resource_binaries = *resource / "binaries";
  const fs::path short_resource_binaries = short_path_or_unchanged(resource_binaries);

  auto local = config.folders.local_data_dir();
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  auto model_path = verified_whisper_model_path(config, model_name);
  if (!model_path) return util::fail(model_path.error());
  // The hook is empty by default, and calling an empty std::function throws, hence the test.
  if (config.after_model_check) config.after_model_check();
  const fs::path short_model = short_path_or_unchanged(*model_path);
  const unsigned threads = whisper_thread_count();
  const std::string backend(kWhisperBackend);

  // Reuse test.
  std::optional<ResidentWhisperServer> old;
  {
    // Model names are compared as given, not as file names: a server started for "tiny" is
    // replaced when "ggml-tiny.bin" is asked for, although both name the same file. The slot lock
    // ends with this block, before the slow shutdown and start.
    auto slot = lock_whisper_server_slot(state);
    if (slot->has_value() && is_running(**slot) && (*slot)->model_name == model_name &&
        (*slot)->backend == backend) {
      return {};
    }
    old = std::move(*slot);
    // Moving from an optional leaves it engaged with a moved-from record, so the slot has to be
    // emptied explicitly.
    slot->reset();
  }
  if (old) {
    // The port goes to 0 before the child is shut down, so that nobody who reads it from here on
    // is sent to a server that is about to end.
    state.whisper_port.exchange(0);
    shutdown_whisper_server(std::move(*old));
    old.reset();
  }

  auto port = reserve_local_port();
  if (!port) return util::fail(port.error());

  const fs::path cuda_bin = *local / "binaries" / "cuda" / "bin";
  platform::ProcessSpec command;
  command.program = program;
  command.args = whisper_server_arguments(short_model, *port, threads, backend);
  // The folder that holds the program (the lookup also accepts one beside Kelo, where the resource
  // folder may have no "binaries" at all).
  command.working_dir = short_server_dir;
  // The loader takes the first folder that holds a library, so the order counts: the shipped
  // folders come before those under the local data folder. The short and the full form of a path
  // are both listed.
  command.env = library_path_env(
      {short_resource_binaries, short_server_dir, resource_binaries, server_dir,
       server_dir / "resources" / "binaries", server_dir / "cuda", server_dir / "cuda" / "bin",
       server_dir / "cuda" / "sherpa-onnx-v1.13.4-linux-x64-cuda" / "bin",
       *local / "binaries" / "cuda", cuda_bin});
  command.stdout_mode = platform::StdioMode::Pipe;
  command.stderr_mode = platform::StdioMode::Pipe;
  command.kill_with_kelo = true;

  // The model check may have taken seconds: an exit that began meanwhile forks nothing.
  if (state.shutting_down.load()) return util::fail(std::string(kWhisperStartAbortedText));
  std::optional<platform::KillOnCloseGroup> job;
  // The group is an extra tie between the child and Kelo. Failing to create it is logged and
  // failing to assign the child drops it; in both cases the start goes on.
  if (auto created = create_kill_on_close_job(); created) {
    job = std::move(*created);
  } else {
    diagnostics::log_warn("Sidecar",
                          "Could not create Whisper kill-on-close Job Object: " + created.error());
  }
  auto child = platform::spawn_process(command);
  if (!child) return util::fail("Failed to spawn Whisper server: " + child.error());
  if (job && !assign_process_to_job(*job, *child)) job.reset();
  // The pumps start before the readiness loop because a child that fills an undrained pipe blocks
  // on its next write and might never get as far as listening.
  SidecarLogReaders readers = spawn_sidecar_log_readers(*child);

  // Readiness: the server accepts connections once the model is loaded, on a listening socket of
  // its own (another program may have taken the port since it was reserved: that one never counts).
  // Any failure closes the group, which ends the child.
  const auto start = std::chrono::steady_clock::now();
  bool foreign_listener_noted = false;
  // Each round looks at shutdown, deadline, child exit and port, in that order, then sleeps. The
  // deadline is tested once per round, so with the default limits a timeout can be noticed a
  // little after the 30 seconds.
  for (;;) {
    if (state.shutting_down.load()) {
      abandon_child(*child, readers);
      return util::fail(std::string(kWhisperStartAbortedText));
    }
    if (std::chrono::steady_clock::now() - start >= config.readiness_timeout) {
      abandon_child(*child, readers);
      return util::fail("Whisper server timed out waiting for HTTP port " + std::to_string(*port));
    }
    auto exited = child->try_wait();
    if (!exited) {
      // The child may still be alive here with its pipes open, so joining the pumps could block
      // without end; they are detached instead.
      leave_readers(readers);
      return util::fail("Failed to wait on Whisper server: " + exited.error());
    }
    if (exited->has_value()) {
      // The child has already ended, so there is nothing to kill. Joining lets the pumps finish
      // its last output before the error is returned.
      join_log_reader_threads(readers);
      return util::fail("Whisper server exited early with status " + exit_status_text(**exited));
    }
    // An accepted connection alone proves nothing about who accepted it, so the listener must also
    // belong to the child's process id. Any answer but Process keeps the loop polling until the
    // deadline, and a foreign listener is logged once per start.
    if (platform::probe_loopback_port(*port, config.readiness_connect_timeout)) {
      const auto listener = platform::loopback_port_listener(*port, child->id());
      if (listener == platform::PortListener::Process) break;
      if (listener == platform::PortListener::Other && !foreign_listener_noted) {
        foreign_listener_noted = true;
        diagnostics::log_warn("Sidecar", foreign_port_listener_text(*port, "Whisper"));
      }
    }
    std::this_thread::sleep_for(config.readiness_poll_interval);
  }

  diagnostics::log_info("Sidecar", "Whisper server started successfully on port " +
                                       std::to_string(*port) + " for model " +
                                       std::string(model_name));
  // The record keeps the backend its command line was built for, so the reuse test compares like
  // with like.
  ResidentWhisperServer record;
  // The child, its group and its pumps move into the record together; the locals must not be used
  // after this line.
  record.process = ServerChild(std::move(*child), std::move(job), std::move(readers));
  record.model_name = std::string(model_name);
  record.backend = backend;
  record.port = *port;
  record.process.publish_port(state.whisper_port, *port);
  {
    auto slot = lock_whisper_server_slot(state);
    // The reuse test left the slot empty. Should it hold a record again, that server is shut down
    // rather than silently overwritten.
    if (slot->has_value()) {
      shutdown_whisper_server(std::move(**slot));
      slot->reset();
    }
    *slot = std::move(record);
  }
  return {};
}

}  // namespace

// Notes the outcome of each start, good or bad, so that resident_whisper_server_start_error can
// later explain why no server is resident.
util::Status ensure_resident_whisper_server(EngineState& state, std::string_view model_name,
                                            const WhisperEngineConfig& config) {
  util::Status outcome = start_or_reuse(state, model_name, config);
  note_start_outcome(state.whisper_start_error, outcome);
  return outcome;
}

util::Status ensure_resident_whisper_server(core::AppHandle& /*handle*/, EngineState& state,
                                            std::string_view model_name,
                                            const WhisperEngineConfig& config) {
  return ensure_resident_whisper_server(state, model_name, config);
}

void stop_resident_whisper_server_locked(EngineState& state) {
  state.whisper_port.exchange(0);
  // A successful outcome is noted here, so a deliberate stop is not reported with the error of an
  // earlier start.
  note_start_outcome(state.whisper_start_error, {});
  auto slot = lock_whisper_server_slot(state);
  if (slot->has_value()) {
    // The record leaves the slot before its shutdown. The slot lock is held until this function
    // returns, so a status query made meanwhile waits and then finds the slot empty.
    auto record = std::move(**slot);
    slot->reset();
    shutdown_whisper_server(std::move(record));
  }
}

void stop_resident_whisper_server(EngineState& state) {
  // A start holds this same lock throughout, so the stop waits for a start in progress to succeed,
  // fail or give up.
  auto lifecycle = lock_named_mutex(state.whisper_lifecycle, "Whisper lifecycle");
  stop_resident_whisper_server_locked(state);
}

void stop_resident_whisper_server(core::AppHandle& handle) {
  if (auto state = handle.try_state<EngineState>()) stop_resident_whisper_server(*state);
}

std::optional<std::string> resident_whisper_server_start_error(core::AppHandle& handle) {
  auto state = handle.try_state<EngineState>();
  if (!state) return std::nullopt;
  return stopped_with_error(state->whisper_server, state->whisper_start_error);
}

std::optional<std::pair<std::string, std::uint16_t>> resident_whisper_server_status(
    core::AppHandle& handle) {
  auto state = handle.try_state<EngineState>();
  if (!state) return std::nullopt;
  // Both values are copied under one lock, so the label and the port belong to the same record.
  auto slot = lock_whisper_server_slot(*state);
  if (!slot->has_value()) return std::nullopt;
  return std::make_pair((*slot)->backend, (*slot)->port);
}

}  // namespace kelo::engines
