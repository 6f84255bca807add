/*
 * Runs one recording on the calling thread, from opening the device to publishing or discarding
 * the file. The audio callback fills a bounded queue; this thread empties it, and each chunk is
 * resampled, written and then reported as a level. Set-up answers the starter before the loop
 * begins, so nothing is processed for a starter that has left. A command or a closed command
 * channel ends the loop through drain(), while stream errors and failed chunks mostly end in
 * error_end(), which discards the file.
 */
#include "dictation/audio/recorder_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "diagnostics/logger.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/capture_callbacks.h"
#include "dictation/audio/input_device.h"

namespace kelo::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// One recording from set-up to its end; members are torn down in the order the steps need.
class Recording {
 public:
  // Only references are kept, so all three arguments must outlive this object.
  Recording(RecorderThreadArgs& args, const LevelCallback& on_level, RecorderOutcome& outcome)
      : args_(args),
        on_level_(on_level),
        outcome_(outcome),
        overflow_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  util::Status run() {
    auto started = set_up();
    if (!started) {
      // Set-up can fail after the stream was built. It is released before the starter hears the
      // reason, so a new attempt does not meet this one's stream.
      stream_.reset();
      (void)args_.startup_reply.try_send(util::fail(started.error()));
      return started;
    }
    if (args_.startup_reply.try_send(util::Status{}) != util::SendStatus::Sent) {
      // The starter gave up waiting and left.
      stream_.reset();
      // Dropping the unpublished file removes the partial file from disk.
      wav_.reset();
      return util::fail("Recording startup was cancelled");
    }
    args_.startup_reply.reset();
    return record();
  }

 private:
  // The stream is started last: by then the queues, the resampler and the file exist, so the first
  // buffer can be processed. Failures before create_pending_wav leave nothing on disk.
  util::Status set_up() {
    auto device = open_input_device(*args_.services.host, args_.device_name);
    if (!device) return util::fail(device.error());
    auto config = (*device)->default_input_config();
    if (!config) return util::fail("Failed to get default input config: " + config.error());

    auto [capture_sender, capture_receiver] =
        util::make_bounded_channel<CapturedChunk>(args_.services.recorder.capture_queue_chunks);
    capture_ = std::move(capture_receiver);
    auto [error_sender, error_receiver] = util::make_bounded_channel<std::string>(16);
    stream_errors_ = std::move(error_receiver);

    if (!is_capture_format(config->format)) {
      return util::fail("Unsupported sample format: " +
                        std::string(platform::sample_format_name(config->format)));
    }
    // Shared with the data callback, so that drain() can close the queue from this thread while
    // the stream is still running.
    capture_end_ = std::make_shared<CaptureQueueEnd>(std::move(capture_sender));
    // The error callback must not block, so an error that finds the 16 places taken is discarded.
    // One queued error is enough, because record() ends at the first it reads.
    auto stream = (*device)->build_input_stream(
        *config, recorder_data_callback(capture_end_, overflow_),
        [errors = std::move(error_sender)](const std::string& error) mutable {
          (void)errors.try_send("Audio input stream failed: " + error);
        });
    if (!stream) return util::fail("Failed to build input stream: " + stream.error());
    stream_ = std::move(*stream);

    auto resampler = new_resampler(config->channels, config->sample_rate);
    if (!resampler) return util::fail(resampler.error());
    resampler_.emplace(std::move(*resampler));

    auto wav = create_pending_wav(args_.wav_path, args_.services.recording_speech);
    if (!wav) return util::fail(wav.error());
    wav_.emplace(std::move(*wav));

    auto running = stream_->start();
    if (!running) {
      // Removes the partial file before run() passes the failure on to the starter.
      wav_.reset();
      return util::fail("Failed to start the input stream: " + running.error());
    }
    return {};
  }

  // Needs a completed set_up(): the resampler and the file are dereferenced unchecked.
  util::Status process(const CapturedChunk& chunk) {
    if (args_.services.before_chunk) args_.services.before_chunk();
    return process_input_chunk(chunk, *args_.shared, live(), *resampler_, *wav_, on_level_);
  }

  LiveSampleSender* live() { return args_.live ? &*args_.live : nullptr; }

  // Takes every queued buffer without waiting; the first failure is returned.
  util::Status take_queued() {
    // Ends at an empty queue and at a closed one alike. After a failed chunk the rest stay queued.
    for (auto chunk = capture_->try_recv(); chunk.ok(); chunk = capture_->try_recv()) {
      auto processed = process(*chunk.value);
      if (!processed) return processed;
    }
    return {};
  }

  // Each round handles queued audio, then a stream error, then waits for a command. That wait
  // paces the loop, so command_poll also bounds how long audio and errors lie unnoticed while no
  // command comes.
  util::Status record() {
    const auto& timings = args_.services.recorder;
    for (;;) {
      if (auto processed = take_queued(); !processed) return error_end(processed.error());
      if (auto error = stream_errors_->try_recv(); error.ok()) return error_end(*error.value);
      auto command = args_.commands.recv_for(timings.command_poll);
      if (command.ok() && *command.value == RecorderCommand::Stop) {
        // Taken before the tail, so the hook sees the whole span, including the flush.
        const auto stop_arrived = Clock::now();
        if (auto tail = stop_tail(); !tail) return error_end(tail.error());
        if (args_.services.on_stop_tail) args_.services.on_stop_tail(stop_arrived, Clock::now());
        return drain(RecorderCommand::Stop);
      }
      // Stop was handled above, so a received command here is Cancel. A closed channel means that
      // no Stop can come any more, and the recording is discarded as well.
      if (command.ok() || command.status == util::RecvStatus::Closed) {
        return drain(RecorderCommand::Cancel);
      }
    }
  }

  // The stream keeps running a little after Stop, so the last syllable is not cut off. Meanwhile
  // what the file's buffer holds is written out: publishing then has only the tail left to write.
  util::Status stop_tail() {
    const auto& timings = args_.services.recorder;
    // Fixed before the flush, so the time spent writing counts towards the tail: with a tail of
    // 160 ms and a flush of 10 ms, 150 ms remain.
    const auto end = Clock::now() + timings.stop_tail;
    if (auto flushed = flush_pending_wav(*wav_); !flushed) return flushed;
    for (;;) {
      (void)take_queued();  // a failure here loses that buffer only; the tail goes on
      // The clock is read after the queue was emptied, so the queue is visited at least once even
      // when the flush used up the whole tail.
      const auto now = Clock::now();
      if (now >= end) return {};
      // Capped at the time left, so a long poll interval does not stretch the tail.
      std::this_thread::sleep_for(std::min<Clock::duration>(timings.command_poll, end - now));
    }
  }

  // Empties the queue after Stop or Cancel. Cancelled chunks still pass through process(), so they
  // reach the live channel and the level callback although their file is discarded.
  util::Status drain(RecorderCommand command) {
    const auto& timings = args_.services.recorder;
    // Capture into the recording stops; the callback lets go of the queue, which then closes.
    // After Stop the stream itself goes once the recording is published.
    capture_end_->close();
    if (command == RecorderCommand::Cancel) stream_.reset();
    // One deadline for the whole drain, not per chunk. Reaching it is no failure: after Stop, what
    // was written so far is still published.
    const auto deadline = Clock::now() + timings.drain_limit;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        diagnostics::log_warn("Audio",
                              "Audio tail drain timed out; dropping remaining buffered chunks");
        break;
      }
      // A wait that merely times out goes round again; only a closed queue or the deadline ends
      // the loop.
      auto chunk =
          capture_->recv_for(std::min<Clock::duration>(timings.drain_wait, deadline - now));
      if (chunk.ok()) {
        auto processed = process(*chunk.value);
        if (!processed) return error_end(processed.error());
      } else if (chunk.status == util::RecvStatus::Closed) {
        break;
      }
    }
    // Read after the drain, so losses during the tail count too. They are handed to the live
    // sender before its own total is checked below.
    if (const std::uint64_t overflowed = overflow_->load(); overflowed > 0) {
      if (args_.live) args_.live->add_dropped(overflowed);
      diagnostics::log_warn("Audio", "Audio callback queue overflowed; " +
                                         std::to_string(overflowed) + " chunks were dropped");
    }
    // The resampler may still hold the end of the last chunk. It is written before the file is
    // finalized; a cancelled recording has no use for it.
    if (command == RecorderCommand::Stop) {
      std::vector<float> tail;
      flush_resampler(*resampler_, tail);
      auto written = write_processed_samples(std::move(tail), *args_.shared, live(), *wav_);
      if (!written) return error_end(written.error());
    }
    if (args_.live && args_.live->dropped_chunks() > 0) {
      diagnostics::log_warn("Audio", "Streaming input observed " +
                                         std::to_string(args_.live->dropped_chunks()) +
                                         " missing or overflowed chunks");
    }
    // The resampler's tail was the last thing offered; from here on live() returns null.
    args_.live.reset();
    if (command == RecorderCommand::Stop) {
      // Publication takes the file by value. What stays in wav_ no longer owns the partial file,
      // so resetting it deletes nothing.
      PendingWav wav = std::move(*wav_);
      wav_.reset();
      auto published = publish_recorded_wav(std::move(wav));
      if (!published) set_recorder_failure(*args_.shared, published.error());
      // Nothing reaches the recording any more. Tearing the stream down takes milliseconds (on
      // PulseAudio its connection and main-loop thread go with it) that the stop need not wait
      // for: it has its answer first.
      outcome_.report(published);
      stream_.reset();
      return published;
    }
    // Cancel deletes the partial file here and counts as success.
    wav_.reset();
    return {};
  }

  // Capture stops first, so no new audio arrives while the failure is recorded and the file
  // removed. The text goes both to the shared state and to the caller.
  util::Status error_end(const std::string& text) {
    stream_.reset();
    set_recorder_failure(*args_.shared, text);
    wav_.reset();
    args_.live.reset();
    return util::fail(text);
  }

  RecorderThreadArgs& args_;
  const LevelCallback& on_level_;
  RecorderOutcome& outcome_;
  // Incremented on the audio callback's side and read here, hence atomic and jointly owned.
  std::shared_ptr<std::atomic<std::uint64_t>> overflow_;
  std::shared_ptr<CaptureQueueEnd> capture_end_;
  std::optional<util::Receiver<CapturedChunk>> capture_;
  std::optional<util::Receiver<std::string>> stream_errors_;
  std::optional<MonoResampler> resampler_;
  std::optional<PendingWav> wav_;
  // Last, so it goes first: capture stops before the queues and the file it feeds are released.
  std::unique_ptr<platform::InputStream> stream_;
};

}  // namespace

// The level comes last, so a chunk whose write failed is not reported. A chunk that yields no
// output yet still reports its level, since writing nothing succeeds.
util::Status process_input_chunk(const CapturedChunk& chunk, RecorderShared& shared,
                                 LiveSampleSender* live, MonoResampler& resampler, PendingWav& wav,
                                 const LevelCallback& on_level) {
  std::vector<float> output;
  // Avoids regrowth while resampling: 960 values of 48 kHz stereo are 480 frames, or about 160
  // samples at 16 kHz.
  output.reserve(
      expected_16k_samples(chunk.samples.size(), resampler.channels(), resampler.sample_rate()));
  resample_to_16k(resampler, chunk.samples, output);
  auto written = write_processed_samples(std::move(output), shared, live, wav);
  if (!written) return written;
  if (on_level) on_level(chunk.level);
  return {};
}

// The sender is dropped after the first attempt, even if that send failed, so a later report from
// the caller does nothing.
void RecorderOutcome::report(const util::Status& status) {
  if (!sender_) return;
  (void)sender_->try_send(status);
  sender_.reset();
}

// The arguments live in this frame and outlast the Recording that refers to them.
util::Status run_audio_recorder(RecorderThreadArgs args, const LevelCallback& on_level,
                                RecorderOutcome& outcome) {
  Recording recording(args, on_level, outcome);
  return recording.run();
}

}  // namespace kelo::dictation
