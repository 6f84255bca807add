// What the recording session takes from outside: the settings, the clock, the recordings folder,
// the engines, the live-preview workers and every time limit (the product's values by default, so
// tests can put fakes in and shorten the waits). Start-up or a test may register its own with the
// application handle (`app.manage<dictation::SessionServices>(...)`); without one the session uses
// the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "dictation/audio/live_sample_channel.h"
#include "dictation/session/session_records.h"
#include "engines/cloud/ai_client.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::dictation {

struct SessionTimings {
  std::chrono::milliseconds short_press{300};  // a shorter hold is a tap
  std::chrono::milliseconds cloud_limit{45000};
  std::chrono::milliseconds streaming_result_wait{75000};
  std::chrono::milliseconds notice_hide{2800};
  std::chrono::milliseconds hide_backstop{500};
  // A window query posted to the event loop that gets no answer within this counts as failed.
  std::chrono::milliseconds ui_query_limit{2000};
};

// The live Parakeet streaming run over a recording's live samples: blocking, it returns when the
// channel has closed and emptied or the stop flag was set. Empty while no engine offers it.
using LiveStreamingWorker = std::function<StreamingResult(
    core::AppHandle& app, std::uint64_t generation, LiveSampleReceiver samples, StopFlag stop)>;
// The batch live preview of a session (re-transcribing the growing recording). Empty while none.
using BatchLivePreview = std::function<void(core::AppHandle& app, std::uint64_t generation)>;

using CloudTranscriber = std::function<util::Result<std::string>(
    core::AppHandle& app, const engines::CloudTranscriptionRequest& request, std::stop_token stop)>;
using LocalTranscriber = std::function<util::Result<std::string>(
    core::AppHandle& app, std::string_view model, const std::filesystem::path& wav,
    std::string_view language, std::string_view dictionary, std::uint64_t generation)>;
// True when the recording holds speech (it may have been trimmed in place); an error text when the
// gate could not run.
using RecordingGate =
    std::function<util::Result<bool>(const std::filesystem::path& wav, const std::string& label)>;

struct SessionServices {
  std::function<util::Result<settings::Settings>()> load_settings;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<util::Result<std::filesystem::path>()> recordings_dir;
  std::function<util::Result<std::filesystem::path>()> local_data_dir;
  CloudTranscriber transcribe_cloud;
  LocalTranscriber transcribe_local;
  RecordingGate gate;
  LiveStreamingWorker live_streaming;
  BatchLivePreview batch_preview;
  SessionTimings timings;
};

// The product's services: the settings store, the steady clock, the private recordings folder,
// the cloud client, the local dispatcher, the voice-activity gate and both live workers.
SessionServices default_session_services();

// The registered services with every empty member filled from the defaults, except the two live
// workers: a test that registers its own services runs without live previews unless it sets them.
SessionServices session_services(const core::AppHandle& app);

// "#session-" followed by the generation.
std::string session_label(std::uint64_t generation);

// The recording of a session: "kelo-rec-{pid}-{g}.wav" in the recordings folder.
util::Result<std::filesystem::path> recording_wav_path(const SessionServices& services,
                                                       std::uint64_t generation);

// Runs a job that answers a Result on the blocking pool and waits for it; a job that dies gives
// "{name} worker failed: {reason}".
template <typename F>
auto await_blocking(const core::AppHandle& app, std::string name, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto outer = app.runtime().spawn_blocking(std::move(name), std::forward<F>(fn)).wait();
  if (!outer) return R(util::fail(outer.error()));
  return std::move(outer.value());
}

}  // namespace kelo::dictation
