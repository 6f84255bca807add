#include "dictation/session/hotkey_session.h"

#include <chrono>

#include "diagnostics/logger.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/mic_meter.h"
#include "dictation/clipboard/selection_capture.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_ending.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"

namespace kelo::dictation {
namespace {

constexpr const char* kParakeetUnavailable =
    "Live Parakeet preview is unavailable for this dictation";

void log_session(const char* level, const char* category, const std::string& label,
                 const std::string& message) {
  diagnostics::log_event(level, category, label, message);
}

// Releases the live-typing flag only while `generation` is still the current session.
void clear_live_typing_if_current(SessionState& state, std::uint64_t generation) {
  if (state.session_generation.load() == generation) state.live_typing_active.store(false);
}

void start_live_parakeet(core::AppHandle& app, SessionState& state, const SessionServices& services,
                         std::uint64_t generation, const std::string& label) {
  auto stream = take_recorder_sample_stream(state.recorder);
  if (!stream) {
    log_session("WARN", "ASR", label,
                "Could not subscribe to recorder sample stream; using final WAV fallback: " +
                    stream.error());
    app.emit("streaming-degraded", kParakeetUnavailable);
    return;
  }
  StopFlag stop = new_stop_flag();
  auto [sender, receiver] = util::make_bounded_channel<StreamingResult>(1);
  {
    auto slot = state.streaming_session.lock();
    if (slot.was_poisoned()) {
      stop->store(true);
      log_session("WARN", "ASR", label,
                  "Streaming session state is unavailable; final WAV fallback remains active");
      return;
    }
    // Checked under the slot's lock, which the stop takes after it ended the session: a worker
    // registered here is found by that stop, and none is registered for a session already ended.
    if (!state.is_recording.load() || state.session_generation.load() != generation) {
      stop->store(true);
      return;
    }
    if (slot->has_value()) (*slot)->stop();
    slot->emplace(StreamingSession{std::move(receiver), stop, generation});
  }
  log_session("INFO", "ASR", label, "Started event-driven Parakeet streaming worker");
  auto shared_stream = std::make_shared<LiveSampleReceiver>(std::move(*stream));
  auto shared_sender = std::make_shared<util::Sender<StreamingResult>>(std::move(sender));
  (void)app.runtime().spawn_blocking(
      "Parakeet streaming",
      [&app, worker = services.live_streaming, generation, shared_stream, shared_sender, stop] {
        StreamingResult result = worker(app, generation, std::move(*shared_stream), stop);
        // A receiver that is gone (the session ended another way) drops the result quietly.
        (void)shared_sender->try_send(std::move(result));
      });
}

void start_session(core::AppHandle& app) {
  stop_mic_meter_thread(app);
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // The claim, the generation and the start's hand-off record in one step under the hand-off
  // lock: a stop or cancel that finds the session claimed finds its generation and record too.
  std::uint64_t generation = 0;
  {
    auto handoff = state->start_handoff.lock();
    bool idle = false;
    if (state->is_recording.compare_exchange_strong(idle, true)) {
      auto marking = state->edit_marking.lock();
      generation = state->session_generation.fetch_add(1) + 1;
      state->physical_input_detected.store(false);
      handoff->starting.push_back({generation, false});
    }
  }
  if (generation == 0) {
    diagnostics::log_warn("Session", "Ignoring duplicate recording start");
    return;
  }
  const std::string label = session_label(generation);
  const SessionServices services = session_services(app);
  state->live_typing_active.store(false);

  {
    auto slot = state->streaming_session.lock();
    if (slot.was_poisoned()) {
      log_session("WARN", "ASR", label,
                  "Streaming session state is poisoned; this dictation will use WAV fallback");
    } else if (slot->has_value()) {
      (*slot)->stop();
      slot->reset();
    }
  }
  log_session("INFO", "Session", label, "Hotkey pressed — starting recording session");

  // The typing target and the layout, as the desktop has them now.
  TypingTarget target;
  std::string layout;
  if (auto simulator = app.try_state<KeyboardSimulator>()) {
    target = capture_foreground_target(simulator->focus());
    layout = keyboard_layout_language(simulator->focus());
    // A keyboard-map change since the last dictation (a layout switch, or the server sending the
    // map again when input moves between keyboards) is read now, while the user speaks, rather
    // than by the paste chord or the typing on the way to the text.
    (void)app.runtime().spawn_blocking("Keyboard map refresh",
                                       [simulator] { refresh_keyboard_output(*simulator); });
  }
  if (auto lock = state->start_window.lock(); !lock.was_poisoned()) *lock = target;
  log_session("INFO", "Layout", label, "Active layout language = " + layout);
  if (auto lock = state->selected_language.lock(); !lock.was_poisoned()) *lock = layout;

  const bool typed_poisoned = reset_context_mirror(label, "typed_so_far", state->typed_so_far);
  const bool selected_poisoned = reset_context_mirror(label, "selected_text", state->selected_text);
  app.emit("selection-context-active", false);
  if (typed_poisoned || selected_poisoned) state->physical_input_detected.store(true);

  state->toggle_latched.store(false);
  state->ignore_next_release.store(false);
  // A release or cancel handled since the claim has ended the session: nothing to arm for.
  arm_escape_for_session(app, generation);
  if (auto lock = state->recording_started_at.lock(); !lock.was_poisoned()) {
    *lock = services.now();
  }

  auto loaded = load_settings_async(app);
  if (!loaded) {
    log_session("WARN", "Settings", label,
                "Could not load session settings; using privacy-safe defaults: " + loaded.error());
  }
  const settings::Settings settings =
      loaded ? std::move(loaded.value()) : settings::default_settings();
  state->live_typing_active.store(settings.streaming_enabled);

  if (settings.copy_context_on_start && settings.transcription_mode == "cloud" &&
      settings.api_provider != "huggingface") {
    (void)app.runtime().spawn_blocking("Selection capture", [&app, label, generation] {
      capture_selection_context(app, label, generation);
    });
  }

  // Live Parakeet streams the samples to its worker (when the engine offers one); every other
  // live preview keeps them for snapshots.
  const bool parakeet_live = settings.streaming_enabled && settings.transcription_mode == "local" &&
                             settings.local_engine == "parakeet";
  const bool stream_samples = parakeet_live && static_cast<bool>(services.live_streaming);
  const bool retain_samples = settings.streaming_enabled && !parakeet_live;

  util::Status started;
  auto path = recording_wav_path(services, generation);
  if (!path) {
    started = util::fail(path.error());
  } else {
    log_session("INFO", "Audio", label, "Starting audio recording to " + path->string());
    started = await_blocking(app, "Audio startup",
                             [&app, device = settings.audio_input_device, wav = *path,
                              stream_samples, retain_samples, generation] {
                               return start_audio_recorder_job(app, device, wav, stream_samples,
                                                               retain_samples, generation);
                             });
  }
  // Decided under the hand-off lock, which a stop holds while it ends the session and marks it
  // stopped: a session still running here is ended from now on by a stop or cancel that finds
  // the recorder running; one ended meanwhile was either stopped (finished here as a stop) or
  // cancelled.
  std::optional<StartHandOff::Start> handed_off;
  bool ended_meanwhile = false;
  {
    auto handoff = state->start_handoff.lock();
    handed_off = handoff->take(generation);
    ended_meanwhile = !state->is_recording.load() || state->session_generation.load() != generation;
  }
  if (!started) {
    log_session("ERROR", "Audio", label, "Failed to start recording: " + started.error());
    // Released only while it is this session's: a newer one may have claimed it meanwhile.
    if (state->session_generation.load() == generation) state->is_recording.store(false);
    clear_live_typing_if_current(*state, generation);
    disarm_escape_for_session(app, generation);
    show_overlay_error(app, "Microphone start error", generation);
    return;
  }
  if (ended_meanwhile) {
    // Stopped or cancelled while the recorder started, before there was a recorder to end.
    clear_live_typing_if_current(*state, generation);
    disarm_escape_for_session(app, generation);
    if (handed_off && handed_off->stopped) {
      finish_stop_after_start(app, std::move(*handed_off));
      return;
    }
    (void)finish_audio_recorder(state->recorder, RecorderCommand::Cancel, generation);
    log_session("INFO", "Audio", label,
                "Recording session ended while the recorder started; recorder cancelled");
    return;
  }

  show_overlay_for_session(app, overlay_preferences(settings));
  // A stop or cancel since the hand-off (the overlay's show waits for the event loop) has ended
  // the session with the recorder running: its page shows "processing" or hides, and no live
  // worker starts for it.
  if (!emit_recording_started(app, generation)) {
    log_session("INFO", "Session", label, "Recording session ended before its overlay showed");
    return;
  }
  if (!settings.streaming_enabled) return;
  if (!parakeet_live) {
    if (services.batch_preview) {
      (void)app.runtime().spawn("Batch live preview", [&app, preview = services.batch_preview,
                                                       generation] { preview(app, generation); });
    }
    return;
  }
  if (!services.live_streaming) {
    log_session("WARN", "ASR", label,
                "Live Parakeet streaming is not available; using final WAV fallback");
    app.emit("streaming-degraded", kParakeetUnavailable);
    return;
  }
  start_live_parakeet(app, *state, services, generation, label);
}

}  // namespace

bool reset_context_mirror(const std::string& label, const std::string& name,
                          util::Guarded<std::string>& mirror) {
  auto lock = mirror.lock();
  lock->clear();
  if (!lock.was_poisoned()) return false;
  log_session("WARN", "Session", label, name + " mutex was poisoned; mirror reset");
  return true;
}

bool reset_context_mirror(const std::string& label, const std::string& name,
                          util::Guarded<LiveTextState>& mirror) {
  auto lock = mirror.lock();
  lock->text.clear();
  if (!lock.was_poisoned()) return false;
  log_session("WARN", "Session", label, name + " mutex was poisoned; mirror reset");
  return true;
}

void on_hotkey_event(core::AppHandle& app, bool pressed) {
  (void)app.runtime().spawn("Hotkey event", [&app, pressed] { handle_hotkey_event(app, pressed); });
}

void handle_hotkey_event(core::AppHandle& app, bool pressed) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  if (pressed) {
    diagnostics::log_info("Hotkey", "Hotkey down");
    if (!state->is_recording.load()) {
      if (state->ignore_next_release.load()) return;
      start_session(app);
      return;
    }
    if (!state->toggle_latched.load()) return;
    state->toggle_latched.store(false);
    state->ignore_next_release.store(true);
    stop_recording_session(app);
    return;
  }

  diagnostics::log_info("Hotkey", "Hotkey up");
  if (state->ignore_next_release.exchange(false)) return;
  if (!state->is_recording.load()) return;
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    auto lock = state->recording_started_at.lock();
    if (!lock.was_poisoned()) started = std::exchange(*lock, std::nullopt);
  }
  if (started) {
    const SessionServices services = session_services(app);
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(services.now() - *started);
    diagnostics::log_info("Hotkey", "Press duration = " + std::to_string(held.count()) + " ms");
    if (held < services.timings.short_press) {
      if (state->toggle_mode.load()) {
        diagnostics::log_info("Hotkey", "Short tap — latching recording (toggle mode).");
        state->toggle_latched.store(true);
        return;
      }
      diagnostics::log_info("Hotkey", "Press too short (< 300ms), discarding.");
      (void)cancel_recording_session(app);
      return;
    }
  }
  stop_recording_session(app);
}

}  // namespace kelo::dictation
