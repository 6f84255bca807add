/*
 * Drives the overlay along two paths: window operations are posted to the event loop, while page
 * events are emitted from the calling thread. A request made for one session compares its
 * generation with the current one while holding overlay_order, the lock that "recording" and
 * "processing" are also sent under, so the page gets them in session order. Whether the window
 * exists is asked of the loop with a time limit, before that lock is taken. Delayed hides check
 * the session again when they fire.
 */
#include "dictation/session/overlay_control.h"

#include <future>
#include <memory>

#include "dictation/session/session_services.h"
#include "dictation/session/session_state.h"

namespace kelo::dictation {
namespace {

std::shared_ptr<platform::DesktopShell> shell_of(const core::AppHandle& app) {
  return app.try_state<platform::DesktopShell>();
}

// Runs fn on the event loop and waits for its answer; none when the loop does not answer in time
// (it has ended, or is busy for that long).
template <typename T, typename F>
std::optional<T> ask_ui(const core::AppHandle& app, platform::DesktopShell& shell, F fn) {
  // The promise is shared because the posted task may run after this call has timed out and
  // returned. The copy kept here also means that a task dropped unrun ends in the timeout, not in
  // a broken-promise exception from get().
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  shell.post_to_ui([answer, fn = std::move(fn)]() mutable { answer->set_value(fn()); });
  if (future.wait_for(session_services(app).timings.ui_query_limit) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

// No answer in time counts as no window, so callers give up their request instead of waiting
// longer.
bool overlay_exists(const core::AppHandle& app, platform::DesktopShell& shell) {
  return ask_ui<bool>(app, shell, [&shell] { return shell.has_window(kOverlayLabel); })
      .value_or(false);
}

// On the event loop: place (when a monitor is reported), raise and show.
void place_and_raise(platform::DesktopShell& shell) {
  if (!shell.has_window(kOverlayLabel)) return;
  if (auto monitor = shell.primary_monitor()) {
    const auto [x, y] = overlay_position(*monitor);
    shell.set_window_position(kOverlayLabel, x, y);
  }
  shell.set_always_on_top(kOverlayLabel, true);
  shell.raise_window_topmost(kOverlayLabel);
  shell.show_window(kOverlayLabel);
}

// Runs `act` (which emits) for the session `generation` unless a newer one has started; checked
// and run under the lock the session start emits "recording" under, so the page never gets an
// older session's request after a newer session's "recording". Without the state there is no
// newer session.
template <typename F>
bool act_for_session(const core::AppHandle& app, std::uint64_t generation, F act) {
  auto state = app.try_state<SessionState>();
  if (!state) {
    act();
    return true;
  }
  auto order = state->overlay_order.lock();
  if (state->session_generation.load() != generation) return false;
  act();
  return true;
}

// Without the state the answer is no, the opposite of act_for_session: a delayed hide is dropped
// rather than run unchecked. A hide for session 7 goes ahead only while the generation is still 7
// and nothing records.
bool overlay_still_ours(const core::AppHandle& app, std::uint64_t check) {
  auto state = app.try_state<SessionState>();
  return state && !state->is_recording.load() && state->session_generation.load() == check;
}

// The session is checked when the delay ends, not when the hide is scheduled. The task shares
// ownership of the shell but holds app by reference, so the handle must outlive the delay.
void hide_later(const core::AppHandle& app, std::shared_ptr<platform::DesktopShell> shell,
                std::chrono::milliseconds delay, bool only_when_visible, std::uint64_t check) {
  (void)app.runtime().schedule_after(delay, [&app, shell, check, only_when_visible] {
    if (!overlay_still_ours(app, check)) return;
    shell->post_to_ui([shell, only_when_visible] {
      if (only_when_visible && !shell->window_visible(kOverlayLabel)) return;
      shell->hide_window(kOverlayLabel);
    });
  });
}

}  // namespace

OverlayPreferences overlay_preferences(const settings::Settings& settings) {
  return OverlayPreferences{settings.overlay_sounds, settings.overlay_sound_theme,
                            settings.overlay_sound_volume, settings.overlay_show_timer};
}

nlohmann::ordered_json serialize_overlay_preferences(const OverlayPreferences& preferences) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // sent.
  nlohmann::ordered_json json;
  json["overlay_sounds"] = preferences.overlay_sounds;
  json["overlay_sound_theme"] = preferences.overlay_sound_theme;
  json["overlay_sound_volume"] = preferences.overlay_sound_volume;
  json["overlay_show_timer"] = preferences.overlay_show_timer;
  return json;
}

std::pair<double, double> overlay_position(const platform::MonitorGeometry& monitor) {
  // Converts physical pixels to logical ones; a zero or negative scale counts as 1 to keep the
  // division valid. A 1920x1080 monitor at scale 1.5 is 1280x720 logical, giving x = (1280 - 160)
  // / 2 = 560 and y = 720 - 80 - 95 = 545.
  const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  return {(monitor.width / scale - kOverlayWidth) / 2,
          monitor.height / scale - kOverlayHeight - kOverlayBottomMargin};
}

void show_overlay_error(const core::AppHandle& app, const std::string& message,
                        std::uint64_t generation) {
  auto shell = shell_of(app);
  act_for_session(app, generation, [&] {
    if (shell) shell->post_to_ui([shell] { place_and_raise(*shell); });
    app.emit("recording-state", "error:" + message);
  });
}

void show_overlay_notice(const core::AppHandle& app, const std::string& key,
                         std::uint64_t generation) {
  auto shell = shell_of(app);
  // Asked before act_for_session takes the lock: the answer can take up to ui_query_limit, which
  // would hold up a session start waiting to emit.
  if (!shell || !overlay_exists(app, *shell)) return;
  const bool current = act_for_session(app, generation, [&] {
    shell->post_to_ui([shell] {
      shell->set_always_on_top(kOverlayLabel, true);
      shell->raise_window_topmost(kOverlayLabel);
      shell->show_window(kOverlayLabel);
    });
    app.emit("recording-state", "notice:" + key);
  });
  if (!current) return;
  hide_later(app, shell, session_services(app).timings.notice_hide, false, generation);
}

void emit_session_state(const core::AppHandle& app, const std::string& state,
                        std::uint64_t generation) {
  act_for_session(app, generation, [&] { app.emit("recording-state", state); });
}

void request_overlay_hide(const core::AppHandle& app, const std::string& status,
                          std::uint64_t generation) {
  auto shell = shell_of(app);
  if (!shell || !overlay_exists(app, *shell)) return;
  nlohmann::ordered_json payload;
  payload["status"] = status;
  if (!act_for_session(app, generation, [&] { app.emit("hide-overlay-requested", payload); })) {
    return;
  }
  // A backstop for a page that did not hide itself; with only_when_visible set, a window already
  // hidden is left alone.
  hide_later(app, shell, session_services(app).timings.hide_backstop, true, generation);
}

bool emit_recording_started(const core::AppHandle& app, std::uint64_t generation) {
  auto state = app.try_state<SessionState>();
  const auto emit = [&] { app.emit("recording-state", "recording"); };
  if (!state) {
    emit();
    return true;
  }
  auto order = state->overlay_order.lock();
  // Both tests are needed: the generation rules out a newer session, is_recording a stop or cancel
  // of this one. A stop clears is_recording before it asks for this lock, so either "recording"
  // goes out ahead of its "processing" or this returns false.
  if (state->session_generation.load() != generation || !state->is_recording.load()) return false;
  emit();
  return true;
}

void emit_recording_stopped(const core::AppHandle& app) {
  auto state = app.try_state<SessionState>();
  const auto emit = [&] { app.emit("recording-state", "processing"); };
  if (!state) return emit();
  auto order = state->overlay_order.lock();
  emit();
}

void prepare_overlay(const core::AppHandle& app) {
  if (auto shell = shell_of(app)) {
    shell->post_to_ui([shell] { shell->prepare_window(kOverlayLabel); });
  }
}

void show_overlay_for_session(const core::AppHandle& app, const OverlayPreferences& preferences) {
  auto shell = shell_of(app);
  if (!shell || !overlay_exists(app, *shell)) return;
  shell->post_to_ui([shell] {
    // Checked again on the loop, since the window may have gone after overlay_exists answered.
    if (!shell->has_window(kOverlayLabel)) return;
    if (auto monitor = shell->primary_monitor()) {
      const auto [x, y] = overlay_position(*monitor);
      shell->set_window_position(kOverlayLabel, x, y);
    }
    shell->set_always_on_top(kOverlayLabel, true);
    shell->raise_window_topmost(kOverlayLabel);
  });
  // Emitted between the two posts, so the preferences are sent before the show is even queued.
  app.emit("overlay-preferences", serialize_overlay_preferences(preferences));
  shell->post_to_ui([shell] { shell->show_window(kOverlayLabel); });
}

}  // namespace kelo::dictation
