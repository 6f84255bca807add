// The control surface of audio capture. Every recording gets its own owner thread
// "kelo-audio-recorder" (recorder_thread.h); the rest of the program starts a recorder, takes its
// live sample stream or a copy of the samples retained so far, and finishes it with Stop or Cancel.
// Between start and finish the running recorder lives in the `recorder` slot of the session state.
//
// What a recording produces follows two flags: `stream_samples` offers every resampled chunk to a
// live sample channel (live Parakeet), `retain_samples` keeps every sample for snapshots (the batch
// live preview); with neither, only the WAV file is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "dictation/audio/audio_services.h"
#include "dictation/audio/live_sample_channel.h"
#include "dictation/audio/recorder_state.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kelo::dictation {

struct RecorderThreadArgs;

struct RecorderRequest {
  std::filesystem::path wav_path;  // published here; written as wav_path + ".partial" until then
  bool stream_samples = false;
  bool retain_samples = false;
  std::optional<std::string> device_name;  // none: the default device
  std::uint64_t generation = 0;            // the session starting it
};

// Blocks up to the start time limit (10 s) with the slot locked. Errors: "Audio recorder start is
// already in progress", "Audio recorder state is unavailable", "Already recording", "Failed to
// start audio owner thread: {e}", "Timed out while starting the audio input device", or the owner
// thread's own set-up failure.
util::Status start_audio_recorder(util::Guarded<RecorderState>& slot,
                                  std::atomic<bool>& start_in_progress, RecorderRequest request,
                                  core::AppHandle& app, const AudioServices& services);

// Empties the slot, sends the command and waits for the owner thread's answer, without a time
// limit; the result is the thread's. The thread may still be letting go of its input stream then;
// it ends on its own, joined by a job of the runtime the recorder was started with (so the exit
// waits for it). With a generation, only a recorder of that session is finished (another
// one is left running and the answer is "Not recording").
util::Status finish_audio_recorder(util::Guarded<RecorderState>& slot, RecorderCommand command,
                                   std::optional<std::uint64_t> generation = std::nullopt);

// Hands the live sample stream to its one consumer.
util::Result<LiveSampleReceiver> take_recorder_sample_stream(util::Guarded<RecorderState>& slot);

// A copy of the 16 kHz mono samples retained so far; the owner thread's failure when it has one.
util::Result<AudioSnapshot> snapshot_retained_samples(util::Guarded<RecorderState>& slot);

// Records a failure of the owner thread (a poisoned status lock is taken over and made sound).
void set_recorder_failure(RecorderShared& shared, const std::string& message);

// The text of an unexpected failure: an exception's message or a thrown text, else "unknown panic
// payload".
std::string panic_payload_message(std::exception_ptr payload);

// The body of the owner thread: runs the recording, catches whatever escapes it, and answers the
// command with the result unless the recording answered it already.
void audio_recorder_thread_main(RecorderThreadArgs args, core::AppHandle& app);

// Emits a recording's "volume-level" events in order from one task at a time, so the recorder
// thread never waits for the pages, and a burst of buffers (the device's backlog at start, or
// pages busy showing the overlay) queues levels instead of starting a pool thread per level.
class RecordingLevelRelay : public std::enable_shared_from_this<RecordingLevelRelay> {
 public:
  static constexpr std::size_t kMaxPending = 256;  // older levels are dropped past this
  explicit RecordingLevelRelay(core::AppHandle& app) : app_(app) {}
  void post(float level);

 private:
  void drain();
  core::AppHandle& app_;
  std::mutex mutex_;
  std::deque<float> pending_;
  bool draining_ = false;
};

// The blocking jobs of the session. `audio_input_device` is the setting's value ("default" or
// empty: the default device). Error without the session state: "Application state is
// unavailable".
util::Status start_audio_recorder_job(core::AppHandle& app, const std::string& audio_input_device,
                                      const std::filesystem::path& wav_path, bool stream_samples,
                                      bool retain_samples, std::uint64_t generation = 0);
util::Status stop_audio_recorder_job(core::AppHandle& app);

}  // namespace kelo::dictation
