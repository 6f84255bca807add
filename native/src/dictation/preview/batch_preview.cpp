/*
 * Loops on the calling thread: check the session, prepare a WAV in a blocking job, recognise it,
 * type the text, sleep. State carried between passes is previewed_samples, the sample count of the
 * last recording handed to recognition; a pass goes on to recognition only when speech is found
 * beyond it. Recording access, file writing, recognition, typing and sleeping go through a
 * PreviewServices value put together once at loop start. A single WAV path serves all passes, and
 * a guard object removes it on every return after the path is known.
 */
#include "dictation/preview/batch_preview.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/recording_folder.h"
#include "dictation/audio/wav_writer.h"
#include "dictation/session/session_state.h"
#include "dictation/vad/speech_chunks.h"
#include "engines/local_transcription.h"
#include "settings/settings_store.h"
#include "text/hallucination_filter.h"
#include "text/transcript_normalizer.h"
#include "util/text_util.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kCategory = "ASR";
constexpr std::string_view kDegradedEvent = "streaming-degraded";
constexpr std::string_view kDegradedPayload = "Live preview paused for this long dictation";

void log_line(std::string_view level, const std::string& label, std::string_view message) {
  diagnostics::log_event(level, kCategory, label, message);
}

// Cuts off the fraction: 45000 ms gives "45s", and 1500 ms gives "1s".
std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// Removes the preview file when the loop ends, however it ends; on the blocking pool when the
// runtime still takes jobs, else here.
class PreviewFileRemoval {
 public:
  PreviewFileRemoval(core::AppHandle& app, std::filesystem::path path)
      : app_(app), path_(std::move(path)) {}
  // A copy would delete the file at its own end, while the loop may still be using it.
  PreviewFileRemoval(const PreviewFileRemoval&) = delete;
  PreviewFileRemoval& operator=(const PreviewFileRemoval&) = delete;
  ~PreviewFileRemoval() {
    if (path_.empty()) return;
    // The job gets its own copy of the path. The error_code overload keeps a failed removal from
    // throwing out of the destructor, and a file that was never written is no error.
    auto remove = [path = path_] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    };
    // Waiting here means the removal has been tried by the time the loop returns. When the job did
    // not run, the same lambda runs on this thread.
    auto removed = app_.runtime().spawn_blocking("Preview file removal", remove).wait();
    if (!removed) remove();
  }

 private:
  core::AppHandle& app_;
  std::filesystem::path path_;
};

// Blocks until there is a text or an error. The local route has no time limit here; the cloud
// route ends after cloud_limit.
util::Result<std::string> transcribe_preview(core::AppHandle& app, const PreviewServices& services,
                                             const settings::Settings& settings,
                                             const std::filesystem::path& wav,
                                             const std::string& language,
                                             std::uint64_t generation) {
  if (settings.transcription_mode == "local") {
    return services.transcribe_local(app, settings.model_name, wav, language, settings.dictionary,
                                     generation);
  }
  auto request = engines::cloud_request_from_settings(settings, wav.string(), {}, language, false);
  auto outcome = services.transcribe_cloud(app, std::move(request), services.timings.cloud_limit);
  // An empty optional means the limit passed, which becomes an ordinary error, by default "Cloud
  // preview timed out after 45s". A cloud call that failed in time keeps its own error text below.
  if (!outcome) {
    return util::fail("Cloud preview timed out after " +
                      whole_seconds(services.timings.cloud_limit));
  }
  return std::move(*outcome);
}

}  // namespace

PreviewServices default_preview_services() {
  PreviewServices s;
  s.load_settings = [] { return settings::load_settings(); };
  s.snapshot = [](core::AppHandle& app) -> util::Result<AudioSnapshot> {
    auto state = app.try_state<SessionState>();
    if (!state) return util::fail("Application state is unavailable");
    return snapshot_retained_samples(state->recorder);
  };
  s.has_speech = [](std::span<const float> samples, std::uint32_t rate) {
    return dictation::has_speech(samples, rate);
  };
  s.write_wav = [](std::span<const float> samples, std::uint16_t channels, std::uint32_t rate,
                   const std::filesystem::path& path) {
    return write_preview_wav(samples, channels, rate, path);
  };
  s.preview_folder = [] { return private_recording_dir(); };
  s.transcribe_cloud = [](core::AppHandle& app, engines::OwnedCloudTranscriptionRequest request,
                          std::chrono::milliseconds limit) {
    auto task = engines::spawn_cloud_transcription(app.runtime(), std::move(request));
    return task.wait_for(limit);
  };
  s.transcribe_local = [](core::AppHandle& app, std::string_view model,
                          const std::filesystem::path& wav, std::string_view language,
                          std::string_view dictionary, std::uint64_t generation) {
    return engines::transcribe_locally(app, model, wav, language, dictionary, generation);
  };
  s.type_text = [](core::AppHandle& app, std::uint64_t generation, std::string text,
                   TypingMode mode) {
    return type_text_async(app, generation, std::move(text), mode);
  };
  s.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return s;
}

PreviewServices preview_services(const core::AppHandle& app) {
  PreviewServices defaults = default_preview_services();
  auto registered = app.try_state<PreviewServices>();
  if (!registered) return defaults;
  // Works on a copy, so filling the gaps leaves the registered object as it was.
  PreviewServices s = *registered;
  // Moving from a default is fine because each one serves a single member. The timings are not
  // filled: they come from the registered object, even when all its functions are empty.
  auto fill = [](auto& member, auto& fallback) {
    if (!member) member = std::move(fallback);
  };
  fill(s.load_settings, defaults.load_settings);
  fill(s.snapshot, defaults.snapshot);
  fill(s.has_speech, defaults.has_speech);
  fill(s.write_wav, defaults.write_wav);
  fill(s.preview_folder, defaults.preview_folder);
  fill(s.transcribe_cloud, defaults.transcribe_cloud);
  fill(s.transcribe_local, defaults.transcribe_local);
  fill(s.type_text, defaults.type_text);
  fill(s.sleep, defaults.sleep);
  return s;
}

std::filesystem::path preview_chunk_wav_path(const std::filesystem::path& folder,
                                             std::uint64_t generation) {
  // Process 412 with generation 7 gives "kelo-chunk-412-7.wav", so neither a second process nor
  // the next session shares the file.
  return folder /
         ("kelo-chunk-" + std::to_string(::getpid()) + "-" + std::to_string(generation) + ".wav");
}

// Tells three results apart: an error, a pass with nothing to preview (settings empty) and a pass
// with a WAV ready (settings present). recorded_seconds is filled in both successful cases, since
// the loop needs it for its stop and pacing checks.
util::Result<LivePreviewInput> prepare_live_preview(core::AppHandle& app,
                                                    const PreviewServices& services,
                                                    const std::filesystem::path& preview_wav_path,
                                                    std::size_t previewed_samples) {
  auto state = app.try_state<SessionState>();
  if (!state) return util::fail("Application state is unavailable");
  auto snapshot = services.snapshot(app);
  if (!snapshot) return util::fail(snapshot.error());
  const AudioSnapshot& audio = snapshot.value();
  const std::size_t count = audio.samples.size();

  LivePreviewInput input;
  // The count covers all channels, so 192000 samples at 2 channels and 48000 Hz are 2 seconds.
  // Raising zero channels or a zero rate to 1 keeps the division defined.
  const double frames_per_second =
      static_cast<double>(std::max<std::uint16_t>(audio.channels, 1)) *
      static_cast<double>(std::max<std::uint32_t>(audio.sample_rate, 1));
  input.recorded_seconds = static_cast<double>(count) / frames_per_second;
  // subspan may not start past the end, so a snapshot no longer than the previewed part gives an
  // empty span instead.
  const std::span<const float> fresh =
      previewed_samples < count ? std::span<const float>(audio.samples).subspan(previewed_samples)
                                : std::span<const float>();
  // Exactly min_samples is still too short; with the default, 8001 is the first count that reaches
  // the speech check. Speech is looked for in the new samples alone, but the write below takes the
  // whole recording.
  if (count <= services.timings.min_samples || !services.has_speech(fresh, audio.sample_rate)) {
    return input;
  }
  auto written =
      services.write_wav(audio.samples, audio.channels, audio.sample_rate, preview_wav_path);
  if (!written) return util::fail(written.error());
  auto loaded = services.load_settings();
  if (!loaded) return util::fail(loaded.error());
  {
    // A poisoned lock is logged and its value still used, so an earlier failed holder does not
    // stop the preview.
    auto lock = state->selected_language.lock();
    if (lock.was_poisoned()) {
      diagnostics::log_error("State", state->selected_language.recovery_message());
    }
    input.layout_language = *lock;
  }
  // Setting this marks the pass as one to transcribe, so it comes after every step that can fail.
  input.settings = std::move(loaded.value());
  input.sample_count = count;
  return input;
}

void run_batch_live_preview(core::AppHandle& app, std::uint64_t generation) {
  const PreviewServices services = preview_services(app);
  const PreviewTimings& timings = services.timings;
  const std::string label = "#session-" + std::to_string(generation);
  log_line("INFO", label, "Spawning background streaming loop task...");
  services.sleep(timings.first_wait);

  auto folder = services.preview_folder();
  if (!folder) {
    log_line("ERROR", label, "Streaming preview is unavailable: " + folder.error());
    return;
  }
  const std::filesystem::path wav = preview_chunk_wav_path(*folder, generation);
  const PreviewFileRemoval removal(app, wav);
  std::size_t previewed_samples = 0;

  for (;;) {
    auto state = app.try_state<SessionState>();
    // The recording flag alone is not enough: when session 8 is already recording, the loop of
    // session 7 must still end. The check is made once per pass, so a text recognised after the
    // stop still goes to type_text, which gets the generation.
    if (!state || !state->is_recording.load() || state->session_generation.load() != generation) {
      log_line("INFO", label, "Streaming session ended. Exiting streaming loop.");
      return;
    }
    // The references captured by the job stay valid because this thread waits for it before going
    // on.
    auto job =
        app.runtime()
            .spawn_blocking("Streaming preview",
                            [&app, &services, wav, previewed_samples] {
                              return prepare_live_preview(app, services, wav, previewed_samples);
                            })
            .wait();
    // A job that itself failed ends the loop, while an error returned by the preparation is
    // retried after a short pause with previewed_samples unchanged.
    if (!job) {
      log_line("ERROR", label, job.error());
      return;
    }
    if (!job.value()) {
      log_line("WARN", label, "Could not prepare streaming preview: " + job.value().error());
      services.sleep(timings.retry);
      continue;
    }
    LivePreviewInput input = std::move(job.value().value());
    // Tested before recognition, so a recording of exactly 120 seconds is no longer transcribed
    // under the default timings.
    if (input.recorded_seconds >= timings.stop_after_seconds) {
      log_line("WARN", label,
               "Batch live preview paused after 120 seconds to avoid repeated full-recording "
               "uploads and decoding.");
      app.emit(std::string(kDegradedEvent), std::string(kDegradedPayload));
      return;
    }
    // With the defaults, 59.9 seconds of audio gives a 4 s pause and 60.0 gives 8 s. The pause
    // starts after recognition and typing, so passes lie further apart than that.
    const auto next_wait = input.recorded_seconds < timings.slow_after_seconds
                               ? timings.cadence
                               : timings.slow_cadence;
    if (input.settings) {
      const settings::Settings& settings = *input.settings;
      // Moves on before the result is known: a failed transcription is not repeated until new
      // speech arrives, and that pass sends the whole recording again, so no audio is lost. Passes
      // without speech leave the mark alone, and their samples are checked again together with
      // later ones.
      previewed_samples = input.sample_count;
      const std::string language =
          settings::resolve_transcription_language(settings, input.layout_language);
      auto text = transcribe_preview(app, services, settings, wav, language, generation);
      if (text) {
        const std::string normalized =
            std::string(util::trim_white_space(text::normalize_transcript(*text, language)));
        log_line("INFO", label,
                 "Streaming transcription success: '" +
                     diagnostics::redact_speech_text(normalized, settings.log_speech_text) + "'");
        // An empty or hallucinated text leaves the window as it is. The typing outcome is ignored,
        // since a refused preview does not end the loop.
        if (!normalized.empty() && !text::is_hallucinated_transcript(normalized)) {
          (void)services.type_text(app, generation, normalized, TypingMode::kLivePreview);
        }
      } else {
        log_line("ERROR", label, "Streaming transcription failed: " + text.error());
      }
    }
    services.sleep(next_wait);
  }
}

}  // namespace kelo::dictation
