// One running Kelo per user session. The first launch holds a lock and listens on a local socket; a
// later launch asks it to bring its settings window forward and then ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <chrono>

#include "util/result.h"

namespace kelo::platform {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

struct SingleInstanceOutcome {
  // Set in the first instance: keep it alive for the life of the program.
  std::unique_ptr<SingleInstance> primary;
  // True when another instance was found and told to show itself.
  bool handed_over = false;
};

// `on_second_instance` runs on a listener thread of its own for every later launch.
util::Result<SingleInstanceOutcome> acquire_single_instance(
    const std::filesystem::path& folder, const std::string& name,
    std::function<void()> on_second_instance,
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(2000));

}  // namespace kelo::platform
