/*
 * Turns a stopped recording into one result, either raw text or an error, and passes it on to be
 * delivered or shown. A finished live result is tried first. If it is missing or rejected, the WAV
 * goes through the speech gate and then to the local or cloud engine, and an unreachable cloud may
 * lead to a second, local attempt. The session's generation travels with each step, so that a
 * result or overlay change can be matched to the dictation it belongs to. The recording has to
 * outlive every recognition attempt, which is why it is removed after the last one and before
 * delivery.
 */
#include "dictation/session/finalize_session.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>

#include "diagnostics/logger.h"
#include "dictation/session/delivery.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_ending.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "engines/error_classification.h"
#include "engines/local_transcription.h"
#include "engines/model_store.h"
#include "settings/secure_file.h"
#include "text/hallucination_filter.h"
#include "util/secret.h"
#include "util/text_util.h"

namespace kelo::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// Decode time is summed in 128 bits, which std::to_string has no overload for. A value above the
// 64-bit range is logged as UINT64_MAX instead of wrapping to a small number.
std::uint64_t saturated_u64(unsigned __int128 value) {
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

constexpr std::string_view kPunctuationModel = "punctuation";

// The punctuation model restores punctuation; it does not turn speech into text.
bool can_transcribe(std::string_view model) { return model != kPunctuationModel; }

constexpr const char* kErrorFileName = "last_transcription_error.txt";

// Whole milliseconds, rounded down: 1999 microseconds gives 1. A negative span gives 0, because
// casting it to unsigned would log an enormous duration.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Which engine a local model runs on.
std::string engine_of_model(std::string_view model) {
  // Any name other than the Parakeet constant counts as whisper, so a model for a further engine
  // needs its own case here.
  return model == engines::kParakeetModelName ? "parakeet" : "whisper";
}

// The live Parakeet result of the session, or none (each reason logged once).
std::optional<std::string> take_live_result(core::AppHandle& app, const SessionServices& services,
                                            StreamingSession session, std::uint64_t generation,
                                            const std::string& label) {
  const auto wait_started = services.now();
  // Takes its own handle on the stop flag, so the worker can still be told to stop after the
  // receiver has been moved out of the session.
  StopFlag stop = session.stop_flag;
  auto receiver =
      std::make_shared<util::Receiver<StreamingResult>>(std::move(session.result_receiver));
  const auto limit = services.timings.streaming_result_wait;
  util::Result<StreamingResult> result =
      await_blocking(app, "Streaming result wait", [receiver, generation, limit] {
        return wait_for_streaming_result(*receiver, generation, limit);
      });
  // No result arrived, so the worker may still be decoding; the flag tells it to stop before the
  // WAV is transcribed. The later rejections don't set it, since by then the worker has handed
  // over its result.
  if (!result) {
    if (stop) stop->store(true);
    diagnostics::log_event("WARN", "ASR", label,
                           "Streaming final handoff failed; using WAV fallback: " + result.error());
    return std::nullopt;
  }
  const StreamingResult& r = *result;
  diagnostics::log_event("INFO", "ASR", label,
                         "Streaming final handoff: wait_ms=" +
                             std::to_string(ms_between(wait_started, services.now())) +
                             ", decodes=" + std::to_string(r.stats.decodes) +
                             ", decode_ms=" + std::to_string(saturated_u64(r.stats.decode_ms)) +
                             ", max_active_samples=" + std::to_string(r.stats.max_active_samples) +
                             ", queue_gaps=" + std::to_string(r.queue_gaps));
  auto text = check_streaming_result_reusable(r, generation);
  if (!text) {
    diagnostics::log_event("WARN", "ASR", label,
                           "Streaming result is not reusable; using WAV fallback: " + text.error());
    return std::nullopt;
  }
  // A result can pass the reuse checks and still be a phrase recognisers invent from silence.
  // Returning none sends the recording through the speech gate, which can end it as an empty
  // session.
  if (text::is_hallucinated_transcript(*text)) {
    diagnostics::log_event(
        "WARN", "ASR", label,
        "Streaming result resembled a silence hallucination; using WAV fallback");
    return std::nullopt;
  }
  return std::move(text.value());
}

// Runs the request as a separate job and waits for it up to the cloud limit. A blank key, a
// timeout and a failed job all come back as an error text, which the caller also uses to decide on
// the local fall-back.
util::Result<std::string> transcribe_in_cloud(core::AppHandle& app, const SessionServices& services,
                                              const settings::Settings& settings,
                                              const std::filesystem::path& wav,
                                              const std::string& selected_text,
                                              const std::string& language) {
  if (util::is_blank(settings.api_key.view())) {
    return util::fail("Please enter your API key in settings");
  }
  // The request and the stop source are shared with the job because after a timeout this function
  // returns while the job may still be running. Locals captured by reference would dangle there.
  auto request = std::make_shared<engines::OwnedCloudTranscriptionRequest>(
      engines::cloud_request_from_settings(settings, wav.string(), selected_text, language, true));
  auto stop = std::make_shared<std::stop_source>();
  auto job = app.runtime().spawn("Cloud transcription",
                                 [&app, request, stop, transcribe = services.transcribe_cloud] {
                                   return transcribe(app, request->view(), stop->get_token());
                                 });
  const auto limit = services.timings.cloud_limit;
  auto finished = job.wait_for(limit);
  if (!finished) {
    // The call in flight ends at once and makes no further request.
    stop->request_stop();
    return util::fail(
        "Cloud transcription timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  }
  if (!*finished) return util::fail(finished->error());
  return std::move(finished->value());
}

// The recording holds the user's voice; once the session has its outcome nothing reads it again.
void remove_recording(core::AppHandle& app, const std::filesystem::path& wav) {
  // An empty path means no recording path could be built for the session, so there is nothing to
  // delete.
  if (wav.empty()) return;
  (void)app.runtime()
      .spawn_blocking("Recording removal",
                      [wav] {
                        // The error_code overload reports failure without throwing, and a file
                        // that is already gone is no error. A failed removal therefore doesn't
                        // disturb the end of the session.
                        std::error_code ec;
                        std::filesystem::remove(wav, ec);
                      })
      .wait();
}

// Best effort: without a data folder nothing is written, and a failed write is ignored, so the
// user still gets the transcription error itself. The name is fixed, so the file is meant for the
// latest error.
void write_error_file(core::AppHandle& app, const SessionServices& services,
                      const std::string& error) {
  auto folder = services.local_data_dir();
  if (!folder) return;
  (void)await_blocking(app, "Transcription error file", [path = *folder / kErrorFileName, error] {
    return settings::write_secure_file(path, error);
  });
}

}  // namespace

// Tries candidates in order and filters out the punctuation model at each step where it could
// appear. With "punctuation" and "base" downloaded and "punctuation" configured, the first test
// fails, Parakeet is not listed, and the loop skips to "base". With "punctuation" alone the result
// is none.
std::optional<std::string> choose_fallback_model(const std::vector<std::string>& downloaded,
                                                 const std::string& configured) {
  auto listed = [&](std::string_view name) {
    return std::find(downloaded.begin(), downloaded.end(), name) != downloaded.end();
  };
  if (can_transcribe(configured) && listed(configured)) return configured;
  if (listed(engines::kParakeetModelName)) return std::string(engines::kParakeetModelName);
  for (const auto& name : downloaded) {
    if (can_transcribe(name)) return name;
  }
  return std::nullopt;
}

util::Result<StreamingResult> wait_for_streaming_result(util::Receiver<StreamingResult>& receiver,
                                                        std::uint64_t generation,
                                                        std::chrono::milliseconds limit) {
  auto received = receiver.recv_for(limit);
  if (received.ok()) return std::move(*received.value);
  // Closed means the sender went away without leaving a result, so waiting longer would not help;
  // otherwise the limit ran out. Both messages share their beginning, and the reason at the end
  // tells them apart in the log.
  const char* reason = received.status == util::RecvStatus::Closed
                           ? "channel is empty and sending half is closed"
                           : "timed out waiting on channel";
  return util::fail("Timed out waiting for streaming session " + std::to_string(generation) + ": " +
                    reason);
}

// Accepts live text only when nothing suggests it is incomplete, because a rejection costs just a
// slower pass over the WAV. The session is compared first, so the later reasons always describe
// this dictation.
util::Result<std::string> check_streaming_result_reusable(const StreamingResult& result,
                                                          std::uint64_t generation) {
  if (result.session != generation) {
    return util::fail("streaming result belongs to a stale recording session");
  }
  if (result.error) return util::fail("streaming worker degraded: " + *result.error);
  // One dropped chunk is enough to reject: the words in it are missing from the live text, with no
  // sign of where.
  if (result.queue_gaps > 0) {
    return util::fail("streaming audio queue dropped " + std::to_string(result.queue_gaps) +
                      " chunks");
  }
  if (result.stats.empty_endpoints > 0) {
    return util::fail("streaming recovered " + std::to_string(result.stats.empty_endpoints) +
                      " empty endpoint decodes; authoritative WAV verification is required");
  }
  // The trimmed view points into the result's own text, so it is copied before being returned.
  const std::string_view text = util::trim_white_space(result.text);
  if (text.empty()) return util::fail("streaming result is empty");
  return std::string(text);
}

void finalize_recording_session(core::AppHandle& app, FinalizeInputs inputs) {
  const SessionServices services = session_services(app);
  const auto finalize_started = services.now();
  const std::uint64_t g = inputs.generation;
  const std::string& label = inputs.label;
  auto path = recording_wav_path(services, g);
  // If the path can't be built, the session carries on with an empty one. Live text can still be
  // delivered, and the removal does nothing.
  const std::filesystem::path wav = path ? *path : std::filesystem::path();

  auto loaded = load_settings_async(app);
  if (!loaded) {
    // Returning early skips the hand-off below, so the worker has to be stopped here or it would
    // go on without anyone to take its result.
    if (inputs.streaming) inputs.streaming->stop();
    diagnostics::log_event("ERROR", "Settings", label,
                           "Failed to load settings: " + loaded.error());
    (void)end_live_typing_if_current(app, g);
    // Nothing sweeps the recordings folder, and without settings this recording cannot be
    // transcribed: left here it would keep the user's voice on disk for good.
    remove_recording(app, wav);
    show_overlay_error(app, "Settings load error", g);
    return;
  }
  const settings::Settings settings = std::move(loaded.value());
  // Typed text needs no saved clipboard.
  std::shared_ptr<ClipboardSavedAhead> clipboard_ahead = std::move(inputs.clipboard_ahead);
  if (settings.streaming_enabled) clipboard_ahead.reset();
  const std::string language = resolve_transcription_language(settings, inputs.layout_language);
  const auto transcription_started = services.now();

  // All four settings must agree before live text may stand in for the final pass. With streaming
  // on but another model configured, the worker is stopped and the WAV is transcribed with that
  // model.
  const bool eligible = settings.streaming_enabled && settings.transcription_mode == "local" &&
                        settings.local_engine == "parakeet" &&
                        settings.model_name == engines::kParakeetModelName;
  std::optional<std::string> live_text;
  if (eligible && inputs.streaming) {
    live_text = take_live_result(app, services, std::move(*inputs.streaming), g, label);
  } else if (inputs.streaming) {
    inputs.streaming->stop();
  }
  // Moving the session out leaves the optional engaged with a moved-from value; the reset drops
  // it.
  inputs.streaming.reset();

  bool empty_session = false;
  if (live_text) {
    diagnostics::log_event("INFO", "ASR", label, "Reusing completed Parakeet streaming result");
  } else {
    auto gated = await_blocking(app, "VAD gate",
                                [gate = services.gate, wav, label] { return gate(wav, label); });
    // Only a definite "no speech" skips recognition. If the gate itself fails, the recording is
    // transcribed anyway, so a gate error can't lose a dictation.
    if (gated && !*gated) {
      diagnostics::log_event("INFO", "VAD", label,
                             "No speech detected in recording; skipping transcription (empty "
                             "session)");
      empty_session = true;
    }
    diagnostics::log_event("INFO", "ASR", label, "Calling final transcription from WAV");
  }

  const auto recognition_started = services.now();
  bool fallback_used = false;
  std::optional<std::string> engine_used;
  util::Result<std::string> raw = std::string();
  const bool local = settings.transcription_mode == "local";
  // Silence is a success with empty text, not an error, so it goes to delivery and leaves no error
  // file.
  if (empty_session) {
    raw = std::string();
  } else if (live_text) {
    raw = std::move(*live_text);
    engine_used = "parakeet";
  } else if (local) {
    raw =
        services.transcribe_local(app, settings.model_name, wav, language, settings.dictionary, g);
    engine_used = engine_of_model(settings.model_name);
  } else {
    raw = transcribe_in_cloud(app, services, settings, wav, inputs.selected_text, language);
  }

  // An edit of selected text is an instruction about that text; a local model would only
  // transcribe the instruction and type it over the selection.
  const bool editing_selection = !util::is_blank(inputs.selected_text);
  // This case must come before the fall-back, whose condition is the same apart from the
  // selection. It leaves the cloud error in place, and the session ends with it.
  if (!local && !raw && settings.cloud_fallback_enabled &&
      engines::is_cloud_unreachable_error(raw.error()) && editing_selection) {
    diagnostics::log_event("WARN", "ASR", label,
                           "Cloud unreachable while editing selected text; no local fallback");
  } else if (!local && !raw && settings.cloud_fallback_enabled &&
             engines::is_cloud_unreachable_error(raw.error())) {
    engines::ModelStoreConfig store = engines::default_model_store_config();
    store.local_data_dir = services.local_data_dir;
    if (auto listed = engines::list_downloaded_models_async(app, store)) {
      if (auto model = choose_fallback_model(*listed, settings.model_name)) {
        diagnostics::log_event("WARN", "ASR", label,
                               "Cloud unreachable, falling back to local model '" + *model + "'");
        auto local_result =
            services.transcribe_local(app, *model, wav, language, settings.dictionary, g);
        // If the local attempt fails too, its error is dropped and raw keeps the cloud error,
        // which is the one written and shown.
        if (local_result) {
          raw = std::move(local_result.value());
          fallback_used = true;
          engine_used = engine_of_model(*model);
          emit_session_state(app, "notice:Cloud unavailable — used local model instead", g);
        }
      }
    }
  }

  // "wav-fallback" marks a session that could have used live text but did not; cloud and other
  // local sessions are "wav-batch". Testing live_text still works after its string was moved out,
  // because the optional stays engaged.
  const char* source = live_text ? "streaming-reuse" : eligible ? "wav-fallback" : "wav-batch";
  diagnostics::log_event("INFO", "ASR", label,
                         "Final transcription duration = " +
                             std::to_string(ms_between(transcription_started, services.now())) +
                             " ms (source=" + source + ")");
  remove_recording(app, wav);

  SessionClosing closing{g, label, finalize_started};
  if (raw) {
    // Filled by position, so the order must match the fields of DeliveryInputs. It holds a pointer
    // to the local settings, which stay alive because the delivery is called directly and finishes
    // before this function returns.
    DeliveryInputs delivery{g,
                            label,
                            &settings,
                            language,
                            fallback_used,
                            std::move(engine_used),
                            recognition_started,
                            std::move(raw.value()),
                            std::move(clipboard_ahead)};
    deliver_final_text(app, delivery, closing);
    return;
  }
  // A cloud error text never carries the key (the client scrubs replies); scrubbed again here
  // because this one goes to a file.
  const std::string error = util::scrub_secret(raw.error(), settings.api_key.view());
  diagnostics::log_event("ERROR", "ASR", label, "Final transcription failed: " + error);
  write_error_file(app, services, error);
  closing.overlay_error = engines::describe_transcription_error(error);
  close_session(app, closing);
}

}  // namespace kelo::dictation
