// Every thread of the program starts here: it carries a name (also given to the OS, cut to the 15
// characters Linux allows), catches everything at the top and is asked to stop through a stop_token.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "util/result.h"

namespace kelo::util {

struct ThreadOptions {
  std::optional<std::size_t> stack_size;  // bytes; the platform default when absent
};

// Reports a thread body that ended by an exception. Installed once by the logger; stderr until then.
using ThreadFailureReporter = void (*)(const std::string& thread_name, const std::string& reason);
void set_thread_failure_reporter(ThreadFailureReporter reporter);

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Asks the thread to stop and waits for it, unless it was detached or joined.
  ~NamedThread();

  const std::string& name() const;
  bool joinable() const;
  void request_stop();
  std::stop_token get_stop_token() const;
  // Waits for the end; the error is "<name> thread failed: <reason>" when the body threw.
  Status join();
  void detach();

  struct State;

 private:
  friend Result<NamedThread> spawn_named_thread(std::string, std::function<void(std::stop_token)>,
                                                ThreadOptions);
  std::shared_ptr<State> state_;
  bool joinable_ = false;
};

Result<NamedThread> spawn_named_thread(std::string name, std::function<void(std::stop_token)> body,
                                       ThreadOptions options = {});

// Names the calling thread (used by pools for their workers).
void set_current_thread_name(const std::string& name);

}  // namespace kelo::util
