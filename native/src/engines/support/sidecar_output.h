// The output of the engines' child programs: the pump threads that drain a resident server's
// standard output and standard error into the log and the ring of its last lines, and the
// whole-pipe readers of a one-shot run.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "util/guarded.h"
#include "util/named_thread.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::size_t MAX_SIDECAR_DIAGNOSTIC_LINES = 24;
inline constexpr std::size_t MAX_SIDECAR_DIAGNOSTIC_LINE_CHARS = 800;  // code points
// A Parakeet server line that is noise on every client disconnect; neither kept nor logged. The
// Windows build reports the peer's abrupt shutdown as 10058 (WSAESHUTDOWN); on Linux the same event
// reads "asio.system:104" (ECONNRESET, "Connection reset by peer").
inline constexpr std::string_view kDroppedSidecarLine =
    "handle_read_frame error: asio.system:10058";
inline constexpr std::string_view kDroppedSidecarLineLinux =
    "handle_read_frame error: asio.system:104";
bool is_dropped_sidecar_line(std::string_view line);
inline constexpr std::size_t kPumpBufferBytes = 8192;

// The ring of one child's last output lines, oldest first, shared by the record and its two pumps.
struct SidecarDiagnostics {
  util::Guarded<std::deque<std::string>> lines{"sidecar diagnostics"};
};

util::GuardedLock<std::deque<std::string>> lock_sidecar_diagnostics(SidecarDiagnostics& ring);
void record_sidecar_output_line(SidecarDiagnostics& ring, std::string_view line);
// Every line, oldest first, joined with " | "; empty for an empty ring.
std::string sidecar_output_tail(SidecarDiagnostics& ring);

// Standard-error lines of the sherpa-onnx server that stay out of the log (still kept in the ring).
bool is_routine_sherpa_log_line(std::string_view line);

// Lines that carry recognised speech are redacted in the ring and the log unless the user allowed
// speech text in the log. The whisper.cpp server prints no transcript text, so its policy is empty.
struct SidecarSpeechPolicy {
  std::function<bool(std::string_view line)> carries_speech_text;
  bool log_speech_text = false;
};

// The end of a resident server's child as its pumps see it: they wait on the child's end beside
// its output, so the end is known at once, with no look from outside (a watchdog may not run).
// What follows the end is set once the child's server is published.
class ChildEndNotice {
 public:
  explicit ChildEndNotice(platform::ChildEndWatch watch) : watch_(std::move(watch)) {}
  ChildEndNotice(const ChildEndNotice&) = delete;
  ChildEndNotice& operator=(const ChildEndNotice&) = delete;

  const platform::ChildEndWatch& watch() const { return watch_; }
  // `action` runs once the child has ended: at once when it already has, else on the pump that
  // sees the end. It must be short (it runs under the notice's lock); it replaces an earlier one.
  void on_end(std::function<void()> action);
  // No action runs once this has returned.
  void cancel();
  // From the pumps: the child has ended.
  void child_ended();

 private:
  platform::ChildEndWatch watch_;
  std::mutex mutex_;
  bool ended_ = false;
  std::function<void()> action_;
};

// How long a pump whose pipe has ended waits for the child's end to follow (the output closes an
// instant before the process has ended); a child that closed its output and lives on is left to
// the watchdog.
inline constexpr std::chrono::milliseconds kChildEndAfterOutput{1000};

// Thread bodies; each owns its pipe and closes it at the end. With a notice, the pump also tells
// it of the child's end.
void pump_sidecar_stdout(std::shared_ptr<SidecarDiagnostics> ring, platform::PipeReader pipe,
                         SidecarSpeechPolicy policy = {},
                         std::shared_ptr<ChildEndNotice> end = nullptr);
void pump_sidecar_stderr(std::shared_ptr<SidecarDiagnostics> ring, platform::PipeReader pipe,
                         SidecarSpeechPolicy policy = {},
                         std::shared_ptr<ChildEndNotice> end = nullptr);

struct SidecarLogReaders {
  std::shared_ptr<SidecarDiagnostics> diagnostics;
  std::optional<util::NamedThread> stdout_reader;  // "parakeet-stdout-reader"
  std::optional<util::NamedThread> stderr_reader;  // "parakeet-stderr-reader"
  // Told of the child's end by whichever pump sees it first.
  std::shared_ptr<ChildEndNotice> end_notice;
};

// Takes the child's output pipes and starts a pump for each. Never fails; problems are logged.
SidecarLogReaders spawn_sidecar_log_readers(platform::ChildProcess& child,
                                            const SidecarSpeechPolicy& policy = {});
// Waits for the stdout pump, then the stderr pump; a pump that failed is ignored.
void join_log_reader_threads(SidecarLogReaders& readers);

// --- one-shot run readers
// ---------------------------------------------------------------------------

// All bytes of the pipe, or "Failed to read {label}: {error}". The pipe is closed either way.
util::Result<std::string> read_pipe_to_end(std::string_view label, platform::PipeReader pipe);

struct PipeReaderThread {
  util::NamedThread thread;
  std::shared_ptr<std::optional<util::Result<std::string>>> result;
};

// Starts a thread that runs read_pipe_to_end; the error is the system's thread-start text.
util::Result<PipeReaderThread> spawn_pipe_reader(std::string thread_name, std::string label,
                                                 platform::PipeReader pipe);
// The reader's own result, or "{label} reader panicked" when the thread ended abnormally.
util::Result<std::string> join_pipe_reader(PipeReaderThread& reader, std::string_view label);

}  // namespace kelo::engines
