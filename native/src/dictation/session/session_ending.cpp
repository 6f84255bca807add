#include "dictation/session/session_ending.h"

#include <optional>
#include <string>

#include "diagnostics/logger.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/delivery.h"
#include "dictation/session/finalize_session.h"
#include "dictation/session/overlay_control.h"
#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/guarded_typing.h"

namespace kelo::dictation {
namespace {

void set_escape_for_session(core::AppHandle& app, std::uint64_t generation, bool armed) {
  auto hook = app.try_state<KeyboardHook>();
  auto state = app.try_state<SessionState>();
  if (!hook || !state) return;
  auto arming = state->escape_arming.lock();
  if (state->session_generation.load() != generation) return;
  if (armed && !state->is_recording.load()) return;
  set_escape_cancel_armed(*hook, armed);
}

std::string copy_mirror(util::Guarded<std::string>& mirror) {
  auto lock = mirror.lock();
  return lock.was_poisoned() ? std::string() : *lock;
}

FinalizeInputs finalize_inputs(SessionState& state, std::uint64_t generation) {
  FinalizeInputs inputs;
  inputs.layout_language = copy_mirror(state.selected_language);
  inputs.selected_text = copy_mirror(state.selected_text);
  inputs.generation = generation;
  inputs.label = session_label(generation);
  return inputs;
}

// The recorder stopped, then the finalizer on a task of its own; or the stop error.
void complete_stop(core::AppHandle& app, FinalizeInputs inputs) {
  // A paste needs the user's clipboard saved first: saved from now on, while the tail is recorded
  // and the recording transcribed, it is ready when the text is (and saved again at the paste if
  // it changed hands meanwhile).
  inputs.clipboard_ahead =
      ClipboardSavedAhead::start(app, [load = session_services(app).load_settings] {
        auto settings = load();
        return settings && !settings->streaming_enabled;
      });
  const util::Status stopped =
      await_blocking(app, "Audio stop", [&app] { return stop_audio_recorder_job(app); });
  diagnostics::log_event("INFO", "Audio", inputs.label,
                         std::string("stop_recording result = ") +
                             (stopped ? "Ok(())" : "Err(\"" + stopped.error() + "\")"));
  if (stopped) {
    auto shared = std::make_shared<FinalizeInputs>(std::move(inputs));
    (void)app.runtime().spawn("Finalize recording", [&app, shared] {
      finalize_recording_session(app, std::move(*shared));
    });
    return;
  }
  if (inputs.streaming) inputs.streaming->stop();
  inputs.streaming.reset();
  diagnostics::log_event("ERROR", "Audio", inputs.label,
                         "Failed to stop recording: " + stopped.error());
  (void)end_live_typing_if_current(app, inputs.generation);
  show_overlay_error(app, "Recording stop error", inputs.generation);
}

// The cancel itself: the session ends without transcription, its recording discarded and its
// overlay asked to hide. The generation it ended; none when no session was recording. Live typing
// is over for it, but the menu modifiers its runs kept up are left to the caller, which may still
// erase the preview and presses them again after that.
std::optional<std::uint64_t> end_cancelled_session(core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return std::nullopt;
  std::uint64_t generation = 0;
  {
    // The generation is the one this call ends: a press claiming a newer session in between
    // would otherwise have its Escape disarmed and its overlay hidden.
    auto handoff = state->start_handoff.lock();
    if (!state->is_recording.exchange(false)) return std::nullopt;
    generation = state->session_generation.load();
  }
  state->toggle_latched.store(false);
  {
    auto slot = state->streaming_session.lock();
    if (!slot.was_poisoned() && slot->has_value() && (*slot)->generation == generation) {
      (*slot)->stop();
      slot->reset();
    }
  }
  (void)finish_audio_recorder(state->recorder, RecorderCommand::Cancel, generation);
  if (state->session_generation.load() == generation) state->live_typing_active.store(false);
  disarm_escape_for_session(app, generation);
  request_overlay_hide(app, "cancel", generation);
  return generation;
}

}  // namespace

void arm_escape_for_session(core::AppHandle& app, std::uint64_t generation) {
  set_escape_for_session(app, generation, true);
}

void disarm_escape_for_session(core::AppHandle& app, std::uint64_t generation) {
  set_escape_for_session(app, generation, false);
}

util::Result<settings::Settings> load_settings_async(core::AppHandle& app) {
  auto load = session_services(app).load_settings;
  return await_blocking(app, "Settings load", [load] { return load(); });
}

void stop_recording_session(core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  // The session ends and, while its recorder is still starting, is marked stopped in one step
  // under the hand-off lock: a start that returns in between would otherwise see it ended but
  // not stopped, and cancel the recording this stop is about to finish.
  bool handed_off = false;
  FinalizeInputs inputs;
  {
    auto handoff = state->start_handoff.lock();
    bool recording = true;
    if (!state->is_recording.compare_exchange_strong(recording, false)) return;
    inputs = finalize_inputs(*state, state->session_generation.load());
    if (auto* start = handoff->find(inputs.generation)) {
      // The start finishes this stop with the mirrors as they are now.
      start->stopped = true;
      start->layout_language = inputs.layout_language;
      start->selected_text = inputs.selected_text;
      handed_off = true;
    }
  }

  diagnostics::log_event("INFO", "Session", inputs.label, "Finalizing recording session");

  {
    auto slot = state->streaming_session.lock();
    if (slot.was_poisoned()) {
      diagnostics::log_event("WARN", "ASR", inputs.label,
                             "Streaming session state is unavailable; using final WAV fallback");
    } else if (slot->has_value() && (*slot)->generation == inputs.generation) {
      inputs.streaming = std::move(*slot);
      slot->reset();
    }
  }
  state->toggle_latched.store(false);
  disarm_escape_for_session(app, inputs.generation);
  emit_recording_stopped(app);

  if (handed_off) {
    // Its recorder is not running yet: stopping it now would find none.
    diagnostics::log_event("INFO", "Audio", inputs.label,
                           "Recorder still starting; the stop completes once it runs");
    return;
  }
  complete_stop(app, std::move(inputs));
}

void finish_stop_after_start(core::AppHandle& app, StartHandOff::Start stopped) {
  FinalizeInputs inputs;
  inputs.generation = stopped.generation;
  inputs.label = session_label(stopped.generation);
  inputs.layout_language = std::move(stopped.layout_language);
  inputs.selected_text = std::move(stopped.selected_text);
  complete_stop(app, std::move(inputs));
}

bool cancel_recording_session(core::AppHandle& app) {
  const auto generation = end_cancelled_session(app);
  if (!generation) return false;
  (void)end_live_typing_if_current(app, *generation);
  return true;
}

void on_escape_pressed(core::AppHandle& app) {
  (void)app.runtime().spawn("Escape cancel", [&app] { cancel_recording_session_on_escape(app); });
}

void cancel_recording_session_on_escape(core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  if (!state) return;
  const std::uint64_t generation = state->session_generation.load();
  diagnostics::log_event("INFO", "Session", session_label(generation),
                         "Esc pressed — cancelling recording session");
  const auto cancelled = end_cancelled_session(app);
  if (!cancelled) return;
  bool typed = false;
  {
    auto lock = state->typed_so_far.lock();
    typed = !lock.was_poisoned() && !lock->text.empty();
  }
  if (typed) (void)type_text_async(app, *cancelled, std::string(), TypingMode::kFinal);
  // With the preview erased (its final run presses them again itself), or nothing to erase.
  (void)end_live_typing_if_current(app, *cancelled);
}

}  // namespace kelo::dictation
