#include "dictation/audio/audio_recorder.h"

#include <chrono>
#include <memory>
#include <utility>

#include "diagnostics/logger.h"
#include "dictation/audio/input_device.h"
#include "dictation/audio/recorder_thread.h"
#include "dictation/session/session_state.h"

namespace kelo::dictation {
namespace {

constexpr const char* kSlotUnavailable = "Audio recorder state is unavailable";
constexpr const char* kOwnerThreadJob = "Audio recorder";

// Clears the start flag on every way out of a start that owns it.
class StartFlagGuard {
 public:
  explicit StartFlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~StartFlagGuard() { flag_.store(false); }
  StartFlagGuard(const StartFlagGuard&) = delete;
  StartFlagGuard& operator=(const StartFlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// An owner thread nobody waits for any more goes on for a moment: after answering a stop it lets go
// of its input stream (on PulseAudio, a connection and its main-loop thread), after a start that
// timed out it may still be opening the device. A blocking job joins it, so it counts as running
// work: the exit waits for it within its grace, or else ends the process without running static
// destructors under it. Detached only when the runtime takes no more jobs.
void let_owner_thread_end(util::Runtime* runtime, util::NamedThread thread) {
  auto owner = std::make_shared<util::NamedThread>(std::move(thread));
  if (runtime != nullptr) {
    auto joined = runtime->spawn_blocking(kOwnerThreadJob, [owner] { (void)owner->join(); });
    // A refused job has its answer at once and never touched the thread.
    const auto refused = joined.wait_for(std::chrono::milliseconds(0));
    if (!refused || refused->ok()) return;
  }
  owner->detach();
}

}  // namespace

std::string panic_payload_message(std::exception_ptr payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("unknown panic payload");
  } catch (...) {
  }
  return "unknown panic payload";
}

void set_recorder_failure(RecorderShared& shared, const std::string& message) {
  auto data = shared.data.lock();
  if (data.was_poisoned()) shared.data.clear_poison();
  data->failure = message;
}

void RecordingLevelRelay::post(float level) {
  std::lock_guard lock(mutex_);
  if (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back(level);
  if (draining_) return;
  draining_ = true;
  // Refused only while the runtime shuts down; nothing is emitted after that anyway.
  (void)app_.runtime().spawn("volume-level", [self = shared_from_this()] { self->drain(); });
}

void RecordingLevelRelay::drain() {
  for (;;) {
    float level = 0.0f;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      level = pending_.front();
      pending_.pop_front();
    }
    app_.emit("volume-level", level);
  }
}

void audio_recorder_thread_main(RecorderThreadArgs args, core::AppHandle& app) {
  RecorderOutcome outcome(std::move(args.outcome));
  const std::shared_ptr<RecorderShared> shared = args.shared;
  const LevelCallback on_level = [relay = std::make_shared<RecordingLevelRelay>(app)](float level) {
    relay->post(level);
  };
  util::Status result;
  try {
    result = run_audio_recorder(std::move(args), on_level, outcome);
  } catch (...) {
    const std::string message = panic_payload_message(std::current_exception());
    set_recorder_failure(*shared, message);
    diagnostics::log_error("Audio", "Audio recorder worker panicked: " + message);
    result = util::fail(message);
  }
  outcome.report(result);
}

util::Status start_audio_recorder(util::Guarded<RecorderState>& slot,
                                  std::atomic<bool>& start_in_progress, RecorderRequest request,
                                  core::AppHandle& app, const AudioServices& services) {
  if (start_in_progress.exchange(true)) {
    return util::fail("Audio recorder start is already in progress");
  }
  StartFlagGuard clear_flag(start_in_progress);

  // Held through the whole wait for the device: finish, take and snapshot wait behind a start.
  auto state = slot.lock();
  if (state.was_poisoned()) return util::fail(kSlotUnavailable);
  if (!state->idle()) return util::fail("Already recording");

  auto [command_sender, command_receiver] = util::make_bounded_channel<RecorderCommand>(1);
  auto [reply_sender, reply_receiver] = util::make_bounded_channel<util::Status>(1);
  auto [outcome_sender, outcome_receiver] = util::make_bounded_channel<util::Status>(1);
  std::optional<LiveSampleReceiver> live_receiver;
  std::optional<LiveSampleSender> live_sender;
  if (request.stream_samples) {
    auto [sender, receiver] = new_live_sample_channel(services.recorder.live_channel_chunks);
    live_sender.emplace(std::move(sender));
    live_receiver.emplace(std::move(receiver));
  }
  auto shared = std::make_shared<RecorderShared>(request.retain_samples);

  auto args = std::make_shared<RecorderThreadArgs>(RecorderThreadArgs{
      request.wav_path, std::move(command_receiver), std::move(reply_sender), shared,
      std::move(live_sender), request.device_name, services, std::move(outcome_sender)});
  auto thread = util::spawn_named_thread("kelo-audio-recorder", [args, &app](std::stop_token) {
    audio_recorder_thread_main(std::move(*args), app);
  });
  if (!thread) return util::fail("Failed to start audio owner thread: " + thread.error());

  auto reply = reply_receiver.recv_for(services.recorder.start_timeout);
  if (reply.ok() && reply.value->ok()) {
    RunningRecorder running{
        RecorderOwnerThread{std::move(*thread), std::move(outcome_receiver), &app.runtime()},
        std::move(command_sender), std::move(live_receiver), shared, request.generation};
    state->running.emplace(std::move(running));
    return {};
  }
  if (reply.ok()) {
    // The owner thread ends right after a failed set-up.
    (void)thread->join();
    return util::fail(reply.value->error());
  }
  // No answer in time, or the thread ended without one: it must not record on its own.
  (void)command_sender.try_send(RecorderCommand::Cancel);
  let_owner_thread_end(&app.runtime(), std::move(*thread));
  return util::fail("Timed out while starting the audio input device");
}

util::Status finish_audio_recorder(util::Guarded<RecorderState>& slot, RecorderCommand command,
                                   std::optional<std::uint64_t> generation) {
  std::optional<RunningRecorder> running;
  {
    auto state = slot.lock();
    if (state.was_poisoned()) return util::fail(kSlotUnavailable);
    if (state->idle()) return util::fail("Not recording");
    if (generation && state->running->generation != *generation) {
      return util::fail("Not recording");
    }
    running = std::move(state->running);
    state->running.reset();
  }
  // The channel is empty (one command per recording), so this never waits; it fails only when
  // the owner thread has already ended.
  const bool delivered = running->command_sender.try_send(command) == util::SendStatus::Sent;
  auto outcome = running->owner_thread.outcome.recv();
  if (outcome.ok()) {
    let_owner_thread_end(running->owner_thread.runtime, std::move(running->owner_thread.thread));
    return std::move(*outcome.value);
  }
  // The thread ended without an answer.
  (void)running->owner_thread.thread.join();
  if (delivered) return util::fail("Audio worker panicked");
  return util::fail(
      "Audio worker stopped before receiving its command: sending on a closed channel");
}

util::Result<LiveSampleReceiver> take_recorder_sample_stream(util::Guarded<RecorderState>& slot) {
  auto state = slot.lock();
  if (state.was_poisoned()) return util::fail(kSlotUnavailable);
  if (state->idle()) return util::fail("Not recording");
  auto& stream = state->running->sample_stream;
  if (!stream) return util::fail("Audio sample stream is unavailable");
  LiveSampleReceiver receiver = std::move(*stream);
  stream.reset();
  return receiver;
}

util::Result<AudioSnapshot> snapshot_retained_samples(util::Guarded<RecorderState>& slot) {
  std::shared_ptr<RecorderShared> shared;
  {
    auto state = slot.lock();
    if (state.was_poisoned()) return util::fail(kSlotUnavailable);
    if (state->idle()) return util::fail("Not recording");
    shared = state->running->shared;
  }
  auto data = shared->data.lock();
  if (data.was_poisoned()) return util::fail("Audio sample buffer is unavailable");
  if (data->failure) return util::fail(*data->failure);
  if (!data->retain_samples) {
    return util::fail("Audio samples are not retained in this recording mode");
  }
  AudioSnapshot snapshot;
  snapshot.samples = data->retained_samples;
  return snapshot;
}

util::Status start_audio_recorder_job(core::AppHandle& app, const std::string& audio_input_device,
                                      const std::filesystem::path& wav_path, bool stream_samples,
                                      bool retain_samples, std::uint64_t generation) {
  auto state = app.try_state<SessionState>();
  if (!state) return util::fail("Application state is unavailable");
  RecorderRequest request;
  request.wav_path = wav_path;
  request.stream_samples = stream_samples;
  request.retain_samples = retain_samples;
  // Trimming and matching happen in open_input_device; only the two exact forms mean "default".
  request.device_name = device_name_from_setting(audio_input_device);
  request.generation = generation;
  return start_audio_recorder(state->recorder, state->recorder_start_in_progress,
                              std::move(request), app, audio_services(app));
}

util::Status stop_audio_recorder_job(core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return util::fail("Application state is unavailable");
  return finish_audio_recorder(state->recorder, RecorderCommand::Stop);
}

}  // namespace kelo::dictation
