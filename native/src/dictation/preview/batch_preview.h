// The live batch preview: while a session records with live preview on (and no live Parakeet
// worker), the growing recording is snapshotted, re-transcribed whole when new speech has arrived,
// and the text typed in the "live-preview" mode; the final delivery later reconciles it. The loop
// slows down after 60 s of audio and stops at 120 s ("streaming-degraded"), so uploads and local
// decoding stay bounded. Its preview file lives in the private recordings folder and is deleted
// when the loop ends, whatever ended it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "dictation/audio/recorder_state.h"
#include "dictation/typing/guarded_typing.h"
#include "engines/cloud/ai_client.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::dictation {

struct PreviewTimings {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds cadence{4000};
  std::chrono::milliseconds slow_cadence{8000};
  std::chrono::milliseconds retry{500};
  std::chrono::milliseconds cloud_limit{45000};
  double slow_after_seconds = 60.0;
  double stop_after_seconds = 120.0;
  std::size_t min_samples = 8000;  // a snapshot must be longer than this
};

// Everything the loop takes from outside, the product's parts by default; tests (and start-up) may
// register their own with the handle (`app.manage<dictation::PreviewServices>`).
struct PreviewServices {
  std::function<util::Result<settings::Settings>()> load_settings;
  // The samples the session's recorder retains so far.
  std::function<util::Result<AudioSnapshot>(core::AppHandle& app)> snapshot;
  std::function<bool(std::span<const float> samples, std::uint32_t sample_rate)> has_speech;
  std::function<util::Status(std::span<const float> samples, std::uint16_t channels,
                             std::uint32_t sample_rate, const std::filesystem::path& path)>
      write_wav;
  std::function<util::Result<std::filesystem::path>()> preview_folder;
  // None when the limit passed first (the call is then abandoned).
  std::function<std::optional<util::Result<std::string>>(
      core::AppHandle& app, engines::OwnedCloudTranscriptionRequest request,
      std::chrono::milliseconds limit)>
      transcribe_cloud;
  std::function<util::Result<std::string>(
      core::AppHandle& app, std::string_view model, const std::filesystem::path& wav,
      std::string_view language, std::string_view dictionary, std::uint64_t generation)>
      transcribe_local;
  std::function<ReplacementOutcome(core::AppHandle& app, std::uint64_t generation, std::string text,
                                   TypingMode mode)>
      type_text;
  std::function<void(std::chrono::milliseconds)> sleep;
  PreviewTimings timings;
};

PreviewServices default_preview_services();
// The registered services with every empty member filled from the defaults.
PreviewServices preview_services(const core::AppHandle& app);

// "kelo-chunk-{pid}-{g}.wav" in the given folder.
std::filesystem::path preview_chunk_wav_path(const std::filesystem::path& folder,
                                             std::uint64_t generation);

// One preparation cycle's result.
struct LivePreviewInput {
  double recorded_seconds = 0.0;
  // Present when this cycle makes a preview.
  std::optional<settings::Settings> settings;
  std::string layout_language;
  std::size_t sample_count = 0;
};

// Blocking: snapshot, speech check over the samples after `previewed_samples`, WAV write and
// settings load. Errors: "Application state is unavailable", the snapshot's, the writer's, the
// settings store's.
util::Result<LivePreviewInput> prepare_live_preview(core::AppHandle& app,
                                                    const PreviewServices& services,
                                                    const std::filesystem::path& preview_wav_path,
                                                    std::size_t previewed_samples);

// The loop of one session (generation g); runs until the session stops recording or is replaced,
// the recording reaches the stop length, or a preparation job dies. Blocking: run it as a task.
void run_batch_live_preview(core::AppHandle& app, std::uint64_t generation);

}  // namespace kelo::dictation
