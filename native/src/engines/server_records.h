// Records of the resident engine servers and their watchdogs, kept in the engine slots of AppState.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "util/named_thread.h"

namespace kelo::engines {

// A watchdog thread's shared stop flag and its handle (absent when the thread could not start).
struct EngineWatchdog {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<util::NamedThread> thread;
};

// The running whisper.cpp server child.
struct ResidentWhisperServer {};

// The running sherpa-onnx server child (Parakeet).
struct ParakeetServer {};

}  // namespace kelo::engines
