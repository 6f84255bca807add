// The body of one recording's owner thread "kelo-audio-recorder": it opens the device, captures in
// the device's own format, resamples every buffer to 16 kHz mono, writes the pending WAV, keeps or
// streams the samples and reports a level per buffer. It answers the starter once (running, or
// why not), then obeys one command, Stop (160 ms tail, drain, publish) or Cancel (drain, discard),
// and answers it. All file work happens here; the capture callbacks only convert and queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/audio/audio_services.h"
#include "dictation/audio/capture_callbacks.h"
#include "dictation/audio/live_sample_channel.h"
#include "dictation/audio/recorder_state.h"
#include "dictation/audio/recording_file.h"
#include "dictation/audio/resampler.h"
#include "util/bounded_channel.h"
#include "util/result.h"

namespace kelo::dictation {

using LevelCallback = std::function<void(float level)>;

// Everything the starter hands to the owner thread.
struct RecorderThreadArgs {
  std::filesystem::path wav_path;
  util::Receiver<RecorderCommand> commands;
  util::Sender<util::Status> startup_reply;  // nothing: the stream runs; else why not
  std::shared_ptr<RecorderShared> shared;
  std::optional<LiveSampleSender> live;
  std::optional<std::string> device_name;
  AudioServices services;
  util::Sender<util::Status> outcome;  // the answer to the command
};

// The owner thread's answer to its command, sent once: the first report stands.
class RecorderOutcome {
 public:
  explicit RecorderOutcome(util::Sender<util::Status> sender) : sender_(std::move(sender)) {}
  void report(const util::Status& status);

 private:
  std::optional<util::Sender<util::Status>> sender_;
};

// The owner thread's result: nothing, or the error text that ended the recording. A stop is
// answered through `outcome` as soon as the recording is published (or failed to be), before the
// input stream is torn down; the caller reports every other result itself.
util::Status run_audio_recorder(RecorderThreadArgs args, const LevelCallback& on_level,
                                RecorderOutcome& outcome);

// Resamples, writes (WAV, retained samples, live channel), then reports the chunk's level.
util::Status process_input_chunk(const CapturedChunk& chunk, RecorderShared& shared,
                                 LiveSampleSender* live, MonoResampler& resampler, PendingWav& wav,
                                 const LevelCallback& on_level);

}  // namespace kelo::dictation
