// A keyboard simulator over the fake keyboard output and focus, with the pauses recorded instead
// of slept, and a session it types for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "platform/fake/fake_desktop_focus.h"
#include "platform/fake/fake_keyboard_output.h"

namespace kelo::dictation::testing {

// Gives tests a KeyboardSimulator that needs no desktop and never really waits. The constructor
// hands fake output and focus objects to the simulator but keeps raw pointers to them, so a test
// arranges windows through the same objects the simulator uses. Sleeps become entries in a list,
// and the key-state callback answers from a set the test fills. One mutex guards both, as the
// callbacks and the test share them.
constexpr platform::WindowId kTargetWindow = 0x400003;
constexpr platform::WindowId kTargetFrame = 0x200010;
constexpr platform::WindowId kTargetChild = 0x400004;  // a child of the target (a focus proxy)
// Shares the target's process id but not its frame, so comparing processes alone would wrongly
// accept it.
constexpr platform::WindowId kSameAppDialog = 0x400020;
constexpr platform::WindowId kSameAppDialogFrame = 0x200030;
constexpr platform::WindowId kOtherWindow = 0x600003;
constexpr std::uint32_t kTargetPid = 4242;

struct TypingFixture {
  explicit TypingFixture(KeyboardSimulatorOptions options = {}) {
    auto out = std::make_unique<platform::FakeKeyboardOutput>();
    auto desk = std::make_unique<platform::FakeDesktopFocus>();
    // Taken before the moves below, which leave both unique_ptrs null.
    output = out.get();
    focus = desk.get();
    focus->add_window(kTargetWindow, kTargetFrame, kTargetPid);
    focus->add_window(kTargetChild, kTargetFrame, kTargetPid);
    focus->add_window(kSameAppDialog, kSameAppDialogFrame, kTargetPid);
    focus->add_window(kOtherWindow, 0, 7);
    focus->set_foreground(kTargetWindow);
    // Replaces any sleep the caller put in the options. The lambda holds `this`, so the fixture
    // must stay at one address; its mutex member already rules out copying and moving.
    options.sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
    };
    simulator = std::make_shared<KeyboardSimulator>(
        std::move(out), std::move(desk),
        [this](platform::VirtualKey key) {
          std::lock_guard lock(mutex);
          return held.count(key) > 0;
        },
        std::move(options));
    // Must equal the generation that guard() passes, or the guard would describe another session.
    session.session_generation = 7;
    session.is_recording = true;
  }

  TypingTarget target() const { return TypingTarget{kTargetWindow, kTargetFrame, kTargetPid}; }
  TypingGuard guard(bool require_recording = false) const {
    return TypingGuard{session, 7, require_recording, target()};
  }
  // The user holds (or lets go of) a key on the keyboard itself.
  void hold_physically(platform::VirtualKey key, bool down) {
    std::lock_guard lock(mutex);
    if (down) {
      held.insert(key);
    } else {
      held.erase(key);
    }
  }
  std::vector<std::chrono::milliseconds> recorded_pauses() {
    std::lock_guard lock(mutex);
    return pauses;
  }

  // Declared before the simulator, so these three are destroyed after the fixture's reference to
  // it and its callbacks can still use them.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  std::set<platform::VirtualKey> held;
  platform::FakeKeyboardOutput* output = nullptr;
  platform::FakeDesktopFocus* focus = nullptr;
  std::shared_ptr<KeyboardSimulator> simulator;
  SessionState session{false};
};

}  // namespace kelo::dictation::testing
