// Where the typing benchmarks type: a private Xvfb with openbox and Kelo's keyboard hook running
// (as on a desktop), and kelo_text_target's entry holding the focus in a process of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/typing/keyboard_simulator.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"

namespace kelo::bench {

struct TypingDesk {
  testing::PrivateXServer x;
  std::shared_ptr<platform::InjectionLedger> ledger = std::make_shared<platform::InjectionLedger>();
  std::optional<dictation::KeyboardHook> hook;
  testing::TempDir folder;
  std::optional<testing::TextTargetProcess> target;

  // Starts the hook and the entry; false (the benchmark skipped, saying why) unless the entry got
  // the focus.
  bool open(benchmark::State& state) {
    const char* why = nullptr;
    if (x.display().empty()) {
      why = "Xvfb did not come up";
    } else {
      hook.emplace(platform::create_keyboard_hook_backend({x.display(), ledger}));
      if (!dictation::start_keyboard_hook(*hook, [](bool) {})) {
        why = "the keyboard hook did not start";
      } else {
        target.emplace(x.display(), (folder.path() / "target.log").string());
        if (!wait_until([&] { return target->focus_ins() > 0; }, std::chrono::seconds(20))) {
          why = "the text entry never got the focus";
        }
      }
    }
    if (why != nullptr) state.SkipWithError(why);
    return why == nullptr;
  }

  platform::KeyboardOutputOptions output_options() const { return {x.display(), ledger}; }
  // The keys the user holds, as the hook tells them (the simulator lifts and restores them).
  dictation::PhysicalKeyQuery held_keys() {
    return [this](platform::VirtualKey key) { return dictation::physically_held(*hook, key); };
  }
};

}  // namespace kelo::bench
