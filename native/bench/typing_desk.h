// Where the typing benchmarks type: a private Xvfb with openbox and Kelo's keyboard hook running
// (as on a desktop), and kelo_text_target's entry holding the focus in a process of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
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

  // Starts the hook and the entry; empty once the entry has the focus, else why the benchmark
  // cannot run.
  std::string open() {
    if (x.display().empty()) return "Xvfb did not come up";
    hook.emplace(platform::create_keyboard_hook_backend({x.display(), ledger}));
    if (!dictation::start_keyboard_hook(*hook, [](bool) {})) return "the keyboard hook did not start";
    target.emplace(x.display(), (folder.path() / "target.log").string());
    if (!wait_until([&] { return target->focus_ins() > 0; }, std::chrono::seconds(20))) {
      return "the text entry never got the focus";
    }
    return {};
  }
};

}  // namespace kelo::bench
