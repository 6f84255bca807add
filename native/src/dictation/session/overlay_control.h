// The overlay window as the session drives it: placed bottom-centre of the primary monitor, kept
// above, shown without taking the focus, and the three events its page follows ("recording-state",
// "hide-overlay-requested", "overlay-preferences"). Window operations go to the event loop through
// the desktop shell registered with the handle; emissions never wait for the window. Every
// operation ignores its own failure. The delayed hides never hide a newer session's overlay.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/app_handle.h"
#include "platform/shell.h"
#include "settings/settings.h"

namespace kelo::dictation {

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr double kOverlayWidth = 160;
inline constexpr double kOverlayHeight = 80;
inline constexpr double kOverlayBottomMargin = 95;

struct OverlayPreferences {
  bool overlay_sounds = true;
  std::string overlay_sound_theme = "zen";
  float overlay_sound_volume = 0.8F;
  bool overlay_show_timer = true;
};

OverlayPreferences overlay_preferences(const settings::Settings& settings);
// The four keys in their fixed order.
nlohmann::ordered_json serialize_overlay_preferences(const OverlayPreferences& preferences);

// The logical top-left corner of the overlay on a monitor.
std::pair<double, double> overlay_position(const platform::MonitorGeometry& monitor);

// The four requests below are about the session `generation` and do nothing at all once a newer
// session has started: its overlay is not theirs to change (an older session's error would
// replace its "recording" or "processing").
// Shows the overlay at its place with "recording-state" "error:{message}" (emitted also without
// the window). No hide timer: the page hides itself after an error.
void show_overlay_error(const core::AppHandle& app, const std::string& message,
                        std::uint64_t generation);
// Raises the overlay where it is with "recording-state" "notice:{key}"; hides it 2.8 s later
// unless a session records by then or a newer one started. Nothing without the window.
void show_overlay_notice(const core::AppHandle& app, const std::string& key,
                         std::uint64_t generation);
// Emits "recording-state" {state}.
void emit_session_state(const core::AppHandle& app, const std::string& state,
                        std::uint64_t generation);
// Emits "hide-overlay-requested" {status}; 0.5 s later hides a window the page left visible,
// under the same conditions. Nothing without the window.
void request_overlay_hide(const core::AppHandle& app, const std::string& status,
                          std::uint64_t generation);
// Has the hidden overlay's page draw once, so its first show is as quick as later ones (start-up's
// warm-up; the shell decides whether a show would wait for it).
void prepare_overlay(const core::AppHandle& app);
// The session start: placed, raised, "overlay-preferences" and shown, when the window exists.
void show_overlay_for_session(const core::AppHandle& app, const OverlayPreferences& preferences);
// The session start's "recording-state" "recording", in order with the requests above: a request
// of an older session either reaches the page before it or not at all. Sent only while the session
// `generation` is still the current one and records; false, sending nothing, once it was stopped
// or cancelled (its start then starts no live worker either).
bool emit_recording_started(const core::AppHandle& app, std::uint64_t generation);
// The stop's "recording-state" "processing", under the same lock: a start that found its session
// still recording has sent its "recording" before it, never after.
void emit_recording_stopped(const core::AppHandle& app);

}  // namespace kelo::dictation
