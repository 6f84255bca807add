// Synthetic keyboard input for dictation: the only place Kelo types. Erases and types text in
// guarded batches, sends the copy and paste chords, and lifts the modifiers the user holds before
// any of it. Works on the platform's keyboard output and focus queries; blocking (short pauses
// between batches), so callers run it off the event-loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dictation/session/session_records.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/chord_sender.h"
#include "platform/desktop_focus.h"
#include "platform/keyboard_output.h"
#include "util/guarded.h"

namespace kelo::dictation {

// Whether the user holds a key down on the keyboard itself (the keyboard hook knows; Kelo's own
// synthetic keys do not count).
using PhysicalKeyQuery = std::function<bool(platform::VirtualKey)>;

struct KeyboardSimulatorOptions {
  std::size_t batch_keys = 32;
  std::chrono::milliseconds batch_pause{2};
  std::chrono::milliseconds copy_chord_pause{30};
  // Where a lone Alt or Win release opens a menu (the Start menu, a menu bar), lifting them with
  // a Ctrl tap first keeps it closed. Off on Linux: desktops differ (some open their launcher on a
  // Super tap whatever comes between), and a Ctrl tap reaches the focused window as a key of its
  // own.
  bool ctrl_tap_before_menu_modifiers = false;
  // How pauses are waited (tests record them); this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Brings the view of the keys the user holds up to date with the system before a lifted
  // modifier is pressed again (the hook's view lags: a key let go of a moment ago may still count
  // as held). False when it could not: no lifted modifier is pressed again then. Empty: the view
  // is taken as it is.
  std::function<bool()> catch_up;
};

class KeyboardSimulator final : public ChordSender {
 public:
  // Without `physically_held`, no lifted modifier is ever pressed again.
  KeyboardSimulator(std::unique_ptr<platform::KeyboardOutput> output,
                    std::unique_ptr<platform::DesktopFocus> focus, PhysicalKeyQuery physically_held,
                    KeyboardSimulatorOptions options = {});

  void send_copy_chord() override;
  bool send_paste_chord() override;

  platform::KeyboardOutput& output() { return *output_; }
  platform::DesktopFocus& focus() { return *focus_; }
  const KeyboardSimulatorOptions& options() const { return options_; }
  bool physically_held(platform::VirtualKey key) const;
  void pause(std::chrono::milliseconds duration) const;

  // Hook thread: the user let go of `key`. A modifier Kelo pressed again for the user (its press
  // is the one still down) goes up too, so no key stays down when the hook's view lagged; a menu
  // modifier left lifted between typing runs is no longer to be pressed again. Never waits for a
  // typing run: one under way is left the release, and handles it before it ends.
  void on_physical_key_up(platform::VirtualKey key);
  // Ends a run that held `sending()`: lets it go, having first lifted Kelo's presses of the keys
  // the hook reported released while it ran.
  void end_sending(std::unique_lock<std::mutex> run);
  // Live typing is over: the menu modifiers left up between its runs are pressed again, once,
  // where the user still holds them. For the end that types nothing (the final text was already
  // there, or typing stopped before it began).
  void restore_kept_lifted();

  // The modifiers between typing runs, for the functions below.
  struct ModifierBook {
    std::vector<platform::VirtualKey> kept_lifted;  // Alt and Win left up while live typing goes on
    std::vector<platform::VirtualKey> pressed_again;  // Kelo's own presses for the user
    std::vector<platform::VirtualKey> reported_up;    // modifier releases not handled yet
  };
  util::Guarded<ModifierBook>& modifier_book() { return book_; }
  // Held by every run of lifted modifiers (typing, a chord) from the lift to the restore.
  std::mutex& sending() { return sending_; }

 private:
  std::unique_ptr<platform::KeyboardOutput> output_;
  std::unique_ptr<platform::DesktopFocus> focus_;
  PhysicalKeyQuery physically_held_;
  KeyboardSimulatorOptions options_;
  util::Guarded<ModifierBook> book_{"modifier book"};
  std::mutex sending_;

  // With `sending_` held: lifts the presses of the keys in `reported_up` the user no longer holds.
  void lift_reported_keys();
};

// The modifiers lifted before typing, left and right apart, in this order: Alt, Ctrl, Shift, Win.
inline constexpr platform::VirtualKey kModifierKeys[] = {
    platform::kVkLMenu,  platform::kVkRMenu,  platform::kVkLControl, platform::kVkRControl,
    platform::kVkLShift, platform::kVkRShift, platform::kVkLWin,     platform::kVkRWin};

// Opens the keyboard output's connection if it is not open yet and takes in any keyboard-map
// change the desktop has announced since, through a harmless query, so typing or a chord later
// finds both done.
void refresh_keyboard_output(KeyboardSimulator& simulator);

// The given keys that are down now, in the given order.
std::vector<platform::VirtualKey> collect_held_keys(KeyboardSimulator& simulator,
                                                    std::span<const platform::VirtualKey> keys);
// Lifts the held modifiers in one send; returns them (nothing is sent when none is held).
std::vector<platform::VirtualKey> release_held_modifiers(KeyboardSimulator& simulator);
// Presses again, one send each, the lifted modifiers the user still holds on the keyboard and
// that are not down already. One the user let go of meanwhile stays up: pressing it again would
// leave it stuck down. An Alt or Win pressed again is followed by a Ctrl tap, so the user's own
// release of it is not a lone tap that opens a menu.
void restore_released_modifiers(KeyboardSimulator& simulator,
                                const std::vector<platform::VirtualKey>& released);

struct DispatchFailure {
  std::size_t accepted = 0;
  std::string message;
};
// Sends the events in one call; a half-delivered key pair is completed. `label` names the batch
// in the message.
std::optional<DispatchFailure> send_inputs(KeyboardSimulator& simulator,
                                           std::span<const platform::KeyInput> events,
                                           std::string_view label);
// The failure of a send that took `accepted` of the events (none when it took all); completes a
// half-delivered key pair.
std::optional<DispatchFailure> dispatch_failure(KeyboardSimulator& simulator,
                                                std::span<const platform::KeyInput> events,
                                                std::size_t accepted, std::string_view label);

// What `replace_typed_text` checks before every batch.
struct TypingGuard {
  const SessionState& session;
  std::uint64_t expected_generation = 0;
  bool require_recording = false;  // the session must still be recording
  TypingTarget target;
};

struct TypingReport {
  std::size_t backspaces = 0;
  std::size_t utf16_units = 0;
  std::size_t batches = 0;
  bool operator==(const TypingReport&) const = default;
};

// What reached the target before typing stopped: Backspaces delivered and UTF-16 units typed.
struct TypingFailure {
  std::string message;
  std::size_t deleted = 0;
  std::size_t typed = 0;
};

using TypingResult = std::variant<TypingReport, TypingFailure>;

// The UTF-16 batches a text is typed in: at most `batch_units` each, a surrogate pair never split.
std::vector<std::size_t> plan_unit_batches(std::u16string_view units, std::size_t batch_units);

// Erases `backspaces` characters and types `text`, in batches of 32 keys with 2 ms pauses,
// checking before every batch that no physical key was pressed, the session is current and the
// focus is on the target.
TypingResult replace_typed_text(KeyboardSimulator& simulator, std::size_t backspaces,
                                std::string_view text, const TypingGuard& guard);

}  // namespace kelo::dictation
