#include "dictation/typing/keyboard_simulator.h"

#include <algorithm>
#include <thread>

#include "diagnostics/logger.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"

namespace kelo::dictation {
namespace {

using platform::KeyInput;
using platform::VirtualKey;

constexpr VirtualKey kKeyC = 0x43;
constexpr VirtualKey kKeyV = 0x56;

bool is_menu_modifier(VirtualKey key) {
  const std::uint32_t bit = platform::modifier_class(key);
  return bit == platform::kModAlt || bit == platform::kModWin;
}

// The session is still the one the text belongs to (and still recording where that is asked).
bool session_current(const TypingGuard& guard) {
  if (guard.session.session_generation.load() != guard.expected_generation) return false;
  return !guard.require_recording || guard.session.is_recording.load();
}

bool pre_batch_ok(KeyboardSimulator& simulator, const TypingGuard& guard) {
  return !guard.session.physical_input_detected.load() && session_current(guard) &&
         foreground_matches_target(simulator.focus(), guard.target);
}

void remove_key(std::vector<VirtualKey>& keys, VirtualKey key) {
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

// Lifts the held modifiers, and on every way out presses again those the user still holds. A
// typing run (not a chord) tells the backend what it will type and when it is over. While live
// typing goes on (more runs follow while the user holds the hotkey), a held Alt or Win stays up
// between runs: pressing it again and lifting it at the next run would be a lone tap, which opens
// a menu bar or the desktop's overview. The first run that does not keep them presses them again.
class ModifierScope {
 public:
  explicit ModifierScope(KeyboardSimulator& simulator,
                         std::optional<std::u16string_view> typing_run = std::nullopt,
                         bool more_runs_follow = false, platform::WindowId target = 0)
      : simulator_(simulator),
        sending_(simulator.sending()),
        released_(release_held_modifiers(simulator)),
        typing_run_(typing_run.has_value()),
        more_runs_follow_(more_runs_follow) {
    if (typing_run_) simulator_.output().begin_typing(*typing_run, target);
  }
  ~ModifierScope() {
    std::vector<VirtualKey> lifted = released_;
    {
      auto book = simulator_.modifier_book().lock();
      for (const VirtualKey key : book->kept_lifted) {
        if (std::find(lifted.begin(), lifted.end(), key) == lifted.end()) lifted.push_back(key);
      }
      book->kept_lifted.clear();
      if (more_runs_follow_) {
        for (const VirtualKey key : lifted) {
          if (is_menu_modifier(key) && simulator_.physically_held(key)) {
            book->kept_lifted.push_back(key);
          }
        }
        for (const VirtualKey key : book->kept_lifted) remove_key(lifted, key);
      }
    }
    restore_released_modifiers(simulator_, lifted);
    if (typing_run_) simulator_.output().end_typing();
    simulator_.end_sending(std::move(sending_));
  }
  ModifierScope(const ModifierScope&) = delete;
  ModifierScope& operator=(const ModifierScope&) = delete;

 private:
  KeyboardSimulator& simulator_;
  std::unique_lock<std::mutex> sending_;
  std::vector<VirtualKey> released_;
  bool typing_run_;
  bool more_runs_follow_;
};

// Ctrl down, the keys down, the keys up, Ctrl up.
std::vector<KeyInput> chord(bool shift, VirtualKey letter) {
  std::vector<KeyInput> events{KeyInput::key_down(platform::kVkControl)};
  if (shift) events.push_back(KeyInput::key_down(platform::kVkShift));
  events.push_back(KeyInput::key_down(letter));
  events.push_back(KeyInput::key_up(letter));
  if (shift) events.push_back(KeyInput::key_up(platform::kVkShift));
  events.push_back(KeyInput::key_up(platform::kVkControl));
  return events;
}

// After a chord the system took only in part: the keys it pressed and never released go up, so
// no Ctrl stays down.
void release_accepted_presses(KeyboardSimulator& simulator, std::span<const KeyInput> events,
                              std::size_t accepted) {
  std::vector<VirtualKey> down;
  for (std::size_t i = 0; i < accepted && i < events.size(); ++i) {
    const KeyInput& e = events[i];
    if (e.kind != KeyInput::Kind::kKey) continue;
    if (e.down) {
      down.push_back(e.key);
    } else {
      down.erase(std::remove(down.begin(), down.end(), e.key), down.end());
    }
  }
  std::vector<KeyInput> ups;
  for (auto it = down.rbegin(); it != down.rend(); ++it) ups.push_back(KeyInput::key_up(*it));
  if (!ups.empty()) (void)simulator.output().send_input(ups);
}

bool foreground_is_terminal(KeyboardSimulator& simulator) {
  const platform::WindowId window = simulator.focus().foreground_window();
  return window != 0 && is_terminal_window_class(simulator.focus().window_class(window));
}

}  // namespace

KeyboardSimulator::KeyboardSimulator(std::unique_ptr<platform::KeyboardOutput> output,
                                     std::unique_ptr<platform::DesktopFocus> focus,
                                     PhysicalKeyQuery physically_held,
                                     KeyboardSimulatorOptions options)
    : output_(std::move(output)),
      focus_(std::move(focus)),
      physically_held_(std::move(physically_held)),
      options_(std::move(options)) {
  if (options_.batch_keys < 2) options_.batch_keys = 2;  // a surrogate pair must fit
}

bool KeyboardSimulator::physically_held(VirtualKey key) const {
  return physically_held_ && physically_held_(key);
}

void KeyboardSimulator::on_physical_key_up(VirtualKey key) {
  if (std::find(std::begin(kModifierKeys), std::end(kModifierKeys), key) ==
      std::end(kModifierKeys)) {
    return;  // Kelo presses only modifiers again
  }
  {
    // Noted even when Kelo's press of it is not: a run under way may be about to press it again.
    auto book = book_.lock();
    remove_key(book->kept_lifted, key);
    if (std::find(book->reported_up.begin(), book->reported_up.end(), key) ==
        book->reported_up.end()) {
      book->reported_up.push_back(key);
    }
  }
  std::unique_lock sending(sending_, std::try_to_lock);
  if (!sending.owns_lock()) return;  // the run under way handles it before it lets go
  end_sending(std::move(sending));
}

void KeyboardSimulator::end_sending(std::unique_lock<std::mutex> run) {
  // A release reported after the last look, while the lock was still held, found it taken: it is
  // seen once the lock is let go, and handled by whoever holds it next.
  while (true) {
    lift_reported_keys();
    run.unlock();
    if (book_.lock()->reported_up.empty()) return;
    if (!run.try_lock()) return;
  }
}

void KeyboardSimulator::restore_kept_lifted() {
  if (book_.lock()->kept_lifted.empty()) return;
  std::unique_lock run(sending_);
  std::vector<VirtualKey> kept;
  kept.swap(book_.lock()->kept_lifted);
  restore_released_modifiers(*this, kept);
  end_sending(std::move(run));
}

void KeyboardSimulator::lift_reported_keys() {
  std::vector<VirtualKey> reported;
  {
    auto book = book_.lock();
    reported.swap(book->reported_up);
  }
  for (const VirtualKey key : reported) {
    // One the user holds again stays Kelo's press, taken back with that hold's release.
    if (physically_held(key)) continue;
    {
      auto book = book_.lock();
      const auto at = std::find(book->pressed_again.begin(), book->pressed_again.end(), key);
      if (at == book->pressed_again.end()) continue;
      book->pressed_again.erase(at);
    }
    if (!output_->is_key_down(key)) continue;
    const KeyInput up = KeyInput::key_up(key);
    (void)output_->send_input({&up, 1});
  }
}

void KeyboardSimulator::pause(std::chrono::milliseconds duration) const {
  if (duration.count() <= 0) return;
  if (options_.sleep) {
    options_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void KeyboardSimulator::send_copy_chord() {
  ModifierScope modifiers(*this);
  pause(options_.copy_chord_pause);
  const std::vector<KeyInput> events = chord(foreground_is_terminal(*this), kKeyC);
  const std::size_t accepted = output_->send_input(events);
  if (accepted < events.size()) {
    release_accepted_presses(*this, events, accepted);
    diagnostics::log_warn("Keyboard", "SendInput accepted " + std::to_string(accepted) + "/" +
                                          std::to_string(events.size()) +
                                          " events for copy; target may block injection "
                                          "(UIPI/elevated window)");
  }
  pause(options_.copy_chord_pause);
}

bool KeyboardSimulator::send_paste_chord() {
  ModifierScope modifiers(*this);
  const std::vector<KeyInput> events = chord(foreground_is_terminal(*this), kKeyV);
  const std::size_t accepted = output_->send_input(events);
  if (accepted < events.size()) {
    release_accepted_presses(*this, events, accepted);
    diagnostics::log_warn("Keyboard", "SendInput accepted " + std::to_string(accepted) + "/" +
                                          std::to_string(events.size()) +
                                          " events for paste; target may block injection "
                                          "(UIPI/elevated window)");
  }
  return accepted == events.size();
}

void refresh_keyboard_output(KeyboardSimulator& simulator) {
  (void)simulator.output().is_key_down(platform::kVkShift);
}

std::vector<VirtualKey> collect_held_keys(KeyboardSimulator& simulator,
                                          std::span<const VirtualKey> keys) {
  std::vector<VirtualKey> held;
  const std::vector<bool> down = simulator.output().keys_down(keys);
  for (std::size_t i = 0; i < keys.size() && i < down.size(); ++i) {
    if (down[i]) held.push_back(keys[i]);
  }
  return held;
}

std::vector<VirtualKey> release_held_modifiers(KeyboardSimulator& simulator) {
  std::vector<VirtualKey> held = collect_held_keys(simulator, kModifierKeys);
  if (held.empty()) return held;
  std::vector<KeyInput> events;
  if (simulator.options().ctrl_tap_before_menu_modifiers &&
      std::any_of(held.begin(), held.end(), is_menu_modifier)) {
    events.push_back(KeyInput::key_down(platform::kVkControl));
    events.push_back(KeyInput::key_up(platform::kVkControl));
  }
  for (const VirtualKey key : held) events.push_back(KeyInput::key_up(key));
  (void)simulator.output().send_input(events);
  auto book = simulator.modifier_book().lock();
  for (const VirtualKey key : held) remove_key(book->pressed_again, key);
  return held;
}

void restore_released_modifiers(KeyboardSimulator& simulator,
                                const std::vector<VirtualKey>& released) {
  // Pressed again only while both the hook, caught up with the system, and the system (not down
  // already) say so. A hook that could not catch up may still count a released key as held.
  if (released.empty()) return;
  if (simulator.options().catch_up && !simulator.options().catch_up()) {
    diagnostics::log_warn("Keyboard",
                          "Key state could not be brought up to date; lifted modifiers stay up");
    return;
  }
  for (const VirtualKey key : released) {
    if (!simulator.physically_held(key) || simulator.output().is_key_down(key)) continue;
    std::vector<KeyInput> events{KeyInput::key_down(key)};
    if (is_menu_modifier(key)) {
      events.push_back(KeyInput::key_down(platform::kVkControl));
      events.push_back(KeyInput::key_up(platform::kVkControl));
    }
    // Noted before it is sent: the hook may report the user's release at once.
    simulator.modifier_book().lock()->pressed_again.push_back(key);
    (void)simulator.output().send_input(events);
  }
}

std::optional<DispatchFailure> send_inputs(KeyboardSimulator& simulator,
                                           std::span<const KeyInput> events,
                                           std::string_view label) {
  if (events.empty()) return std::nullopt;
  return dispatch_failure(simulator, events, simulator.output().send_input(events), label);
}

std::optional<DispatchFailure> dispatch_failure(KeyboardSimulator& simulator,
                                                std::span<const KeyInput> events,
                                                std::size_t accepted, std::string_view label) {
  if (accepted == events.size()) return std::nullopt;
  std::string suffix;
  if (accepted < events.size() && accepted % 2 == 1) {
    // The last accepted event pressed a key whose release was not delivered.
    const std::size_t released = simulator.output().send_input(events.subspan(accepted, 1));
    suffix = released == 1 ? "; incomplete key pair was released"
                           : "; WARNING: failed to release incomplete key pair";
  }
  return DispatchFailure{accepted, "SendInput accepted " + std::to_string(accepted) + "/" +
                                       std::to_string(events.size()) +
                                       " events while dispatching " + std::string(label) + suffix};
}

std::vector<std::size_t> plan_unit_batches(std::u16string_view units, std::size_t batch_units) {
  std::vector<std::size_t> batches;
  std::size_t at = 0;
  while (at < units.size()) {
    std::size_t n = std::min(batch_units, units.size() - at);
    // X11 types a pair as one key: never split it between batches.
    if (n > 1 && at + n < units.size() && units[at + n - 1] >= 0xD800 &&
        units[at + n - 1] <= 0xDBFF) {
      --n;
    }
    batches.push_back(n);
    at += n;
  }
  return batches;
}

namespace {

// Sends one batch of a replacement. Where the output stops short to wait (the keys it needs next
// are still in use, or the window is behind), this waits, then checks again that no physical key
// was pressed, the session is current and the focus is on the target before it goes on: a window
// that took the focus meanwhile gets nothing. Returns the events sent, and why not all were.
std::pair<std::size_t, std::optional<std::string>> send_batch(KeyboardSimulator& simulator,
                                                              std::span<const KeyInput> events,
                                                              std::string_view label,
                                                              const TypingGuard& guard) {
  std::size_t sent = 0;
  while (true) {
    sent += simulator.output().send_input(events.subspan(sent));
    if (sent >= events.size()) return {events.size(), std::nullopt};
    const auto retry = simulator.output().retry_at();
    if (!retry) {
      auto failure = dispatch_failure(simulator, events, sent, label);
      return {failure->accepted, std::move(failure->message)};
    }
    simulator.output().wait(*retry);
    if (!pre_batch_ok(simulator, guard)) {
      return {sent, "keyboard replacement interrupted while waiting for the target"};
    }
  }
}

}  // namespace

TypingResult replace_typed_text(KeyboardSimulator& simulator, std::size_t backspaces,
                                std::string_view text, const TypingGuard& guard) {
  const std::u16string units = to_utf16(text);
  const std::size_t batch_keys = simulator.options().batch_keys;
  const std::vector<std::size_t> unit_batches = plan_unit_batches(units, batch_keys);
  const std::size_t batches = (backspaces + batch_keys - 1) / batch_keys + unit_batches.size();
  if (backspaces == 0 && units.empty()) return TypingReport{0, 0, 0};

  ModifierScope modifiers(simulator, std::u16string_view(units), guard.require_recording,
                          guard.target.window.value_or(0));
  const std::chrono::milliseconds pause = simulator.options().batch_pause;

  if (backspaces > 0) {
    constexpr char kBefore[] = "keyboard replacement interrupted before Backspace batch";
    std::size_t done = 0;
    while (true) {
      if (!pre_batch_ok(simulator, guard)) return TypingFailure{kBefore, done, 0};
      const std::size_t n = std::min(batch_keys, backspaces - done);
      std::vector<KeyInput> events;
      events.reserve(2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        events.push_back(KeyInput::key_down(platform::kVkBack));
        events.push_back(KeyInput::key_up(platform::kVkBack));
      }
      if (auto [sent, failure] = send_batch(simulator, events, "Backspace batch", guard); failure) {
        return TypingFailure{std::move(*failure), done + sent / 2, 0};
      }
      done += n;
      if (done == backspaces) break;
      simulator.pause(pause);
    }
    if (!units.empty()) {
      if (!pre_batch_ok(simulator, guard)) {
        return TypingFailure{"keyboard replacement interrupted between delete and insert",
                             backspaces, 0};
      }
      simulator.pause(pause);
    }
  }

  constexpr char kBefore[] = "keyboard replacement interrupted before Unicode batch";
  std::size_t sent = 0;
  for (std::size_t b = 0; b < unit_batches.size(); ++b) {
    if (!pre_batch_ok(simulator, guard)) return TypingFailure{kBefore, backspaces, sent};
    const std::size_t n = unit_batches[b];
    std::vector<KeyInput> events;
    events.reserve(2 * n);
    for (std::size_t k = sent; k < sent + n; ++k) {
      events.push_back(KeyInput::text_down(units[k]));
      events.push_back(KeyInput::text_up(units[k]));
    }
    if (auto [accepted, failure] = send_batch(simulator, events, "Unicode batch", guard); failure) {
      return TypingFailure{std::move(*failure), backspaces, sent + accepted / 2};
    }
    sent += n;
    if (b + 1 < unit_batches.size()) simulator.pause(pause);
  }
  return TypingReport{backspaces, units.size(), batches};
}

}  // namespace kelo::dictation
