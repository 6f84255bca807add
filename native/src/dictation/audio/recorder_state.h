// What the session state keeps for audio capture: the `recorder` slot (a running recorder, its
// command channel and the status its owner thread and the control functions both see) and the
// stop flag of the microphone test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/audio/live_sample_channel.h"
#include "util/bounded_channel.h"
#include "util/guarded.h"
#include "util/named_thread.h"
#include "util/result.h"
#include "util/runtime.h"

namespace kelo::dictation {

// One byte to the owner thread. Stop: capture a short tail, drain, publish the WAV. Cancel: stop
// capturing, drain, discard the WAV.
enum class RecorderCommand : std::uint8_t { Stop = 0, Cancel = 1 };

struct RecorderSharedData {
  std::vector<float> retained_samples;  // 16 kHz mono, kept only when retain_samples
  std::optional<std::string> failure;   // the owner thread's last failure
  bool retain_samples = false;          // fixed at start
};

// Held by the owner thread and the recorder slot alike. Its lock is taken once per written chunk
// and by snapshots, never together with the slot lock.
struct RecorderShared {
  explicit RecorderShared(bool retain) { data.lock()->retain_samples = retain; }
  util::Guarded<RecorderSharedData> data{"audio sample buffer"};
};

struct AudioSnapshot {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
};

// The join handle of an owner thread and its answer to the command (nothing or an error text),
// sent once: after a Stop as soon as the recording is published, before the thread lets go of the
// input stream and ends on its own; otherwise as its last act.
struct RecorderOwnerThread {
  util::NamedThread thread;
  util::Receiver<util::Status> outcome;
  // Where a job joins the thread once nobody waits for it, so that the exit waits for its end.
  util::Runtime* runtime = nullptr;
};

struct RunningRecorder {
  // First, so it is destroyed last: by then the command channel is closed, which a running owner
  // thread takes as Cancel, and the join in its destructor returns.
  RecorderOwnerThread owner_thread;
  util::Sender<RecorderCommand> command_sender;
  std::optional<LiveSampleReceiver> sample_stream;  // until taken, when the samples are streamed
  std::shared_ptr<RecorderShared> shared;
  std::uint64_t generation = 0;  // the session that started it
};

// The `recorder` slot: Idle (no running recorder) or Running.
struct RecorderState {
  std::optional<RunningRecorder> running;
  bool idle() const noexcept { return !running.has_value(); }
};

// The stop flag of one microphone-test thread; the session state's `mic_meter` slot holds the flag
// of the meter that may be running. A thread knows its own flag by its identity.
using MicMeterStopToken = std::shared_ptr<std::atomic<bool>>;

}  // namespace kelo::dictation
