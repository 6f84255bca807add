#include "dictation/audio/mic_meter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "dictation/audio/capture_callbacks.h"
#include "dictation/audio/input_device.h"
#include "dictation/audio/resampler.h"
#include "dictation/session/session_state.h"
#include "util/named_thread.h"

namespace kelo::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// Empties the slot when it still holds this meter's own flag; a newer meter's flag stays.
void release_slot(SessionState& state, const MicMeterStopToken& token) {
  auto slot = state.mic_meter.lock();
  if (slot.was_poisoned()) return;
  if (*slot == token) slot->reset();
}

// Capture, resampling and measuring for one meter; torn down in reverse order (stream first).
void meter_loop(core::AppHandle& app, const std::optional<std::string>& device_name,
                const MicMeterStopToken& token, const AudioServices& services) {
  const MicMeterTimings& timings = services.meter;
  auto device = open_input_device(*services.host, device_name);
  if (!device) return;
  auto config = (*device)->default_input_config();
  if (!config || !is_capture_format(config->format)) return;

  auto [sender, queue] = util::make_bounded_channel<std::vector<float>>(timings.chunk_queue);
  auto resampler = new_resampler(config->channels, config->sample_rate);
  if (!resampler) return;
  std::unique_ptr<SpeechDetector> detector;
  if (services.speech_detector) {
    auto made = services.speech_detector();
    if (made) detector = std::move(*made);
  }
  // Stream errors are not the meter's business: the levels simply stop.
  auto stream = (*device)->build_input_stream(*config, meter_data_callback(std::move(sender)),
                                              [](const std::string&) {});
  if (!stream) return;
  if (!(*stream)->start()) return;

  std::vector<float> pending;
  pending.reserve(1024);
  auto last_emission = Clock::now();
  while (!token->load()) {
    auto chunk = queue.recv_for(timings.poll);
    if (chunk.status == util::RecvStatus::Closed) break;
    if (!chunk.ok()) continue;
    resample_to_16k(*resampler, *chunk.value, pending);
    const auto now = Clock::now();
    if (pending.size() >= timings.emit_samples ||
        (!pending.empty() && now - last_emission >= timings.emit_interval)) {
      const MicMeterLevel level = measure_mic_level(pending, detector.get(), timings);
      try {
        app.emit("mic-meter-level", serialize_mic_meter_level(level));
      } catch (...) {
        // A window that cannot take the level misses it; the meter goes on.
      }
      pending.clear();
      last_emission = now;
    }
  }
}

}  // namespace

nlohmann::ordered_json serialize_mic_meter_level(const MicMeterLevel& level) {
  nlohmann::ordered_json json;
  json["volume"] = level.volume;
  json["is_speech"] = level.is_speech;
  return json;
}

MicMeterLevel measure_mic_level(std::span<const float> samples, SpeechDetector* detector,
                                const MicMeterTimings& timings) {
  MicMeterLevel level;
  if (!samples.empty()) {
    float sum = 0.0f;
    for (float v : samples) sum += v * v;
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    level.volume = std::clamp(rms * timings.volume_gain, 0.0f, 1.0f);
  }
  level.is_speech = detector != nullptr ? detector->push_samples(samples, timings.speech_threshold)
                                        : level.volume > timings.speech_volume;
  return level;
}

void stop_mic_meter_thread(core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  auto slot = state->mic_meter.lock();
  if (slot.was_poisoned()) return;
  if (*slot) (*slot)->store(true);
  slot->reset();
}

util::Status spawn_mic_meter_thread(core::AppHandle& app, std::optional<std::string> device_name) {
  auto state = app.try_state<SessionState>();
  if (!state) return util::fail("Application state is unavailable");
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    // Stopping the old meter and installing the new one are one step under the one lock: two
    // starts that overlap can never leave a meter running whose flag has left the slot.
    auto slot = state->mic_meter.lock();
    if (slot.was_poisoned()) return util::fail("Failed to lock mic meter state");
    if (*slot) (*slot)->store(true);
    *slot = token;
  }
  auto thread =
      util::spawn_named_thread("kelo-mic-meter", [&app, device_name = std::move(device_name), token,
                                                  services = audio_services(app)](std::stop_token) {
        run_mic_meter_thread(app, device_name, token, services);
      });
  if (!thread) return util::fail("Failed to spawn mic meter thread: " + thread.error());
  thread->detach();
  return {};
}

void run_mic_meter_thread(core::AppHandle& app, std::optional<std::string> device_name,
                          MicMeterStopToken token, const AudioServices& services) {
  // However the meter ends, its flag leaves the slot (unless a newer meter's flag is there).
  struct SlotRelease {
    core::AppHandle& app;
    const MicMeterStopToken& token;
    ~SlotRelease() {
      if (auto state = app.try_state<SessionState>()) release_slot(*state, token);
    }
  };
  SlotRelease release{app, token};
  meter_loop(app, device_name, token, services);
}

}  // namespace kelo::dictation
