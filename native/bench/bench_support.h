// Small helpers every benchmark may use: a count from the environment, percentiles, milliseconds
// between two steady-clock times and a polling wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kelo::bench {

using Clock = std::chrono::steady_clock;

// A count from the environment (`name`), or `fallback` when unset or not positive.
inline int count_from_env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int n = text ? std::atoi(text) : fallback;
  return n > 0 ? n : fallback;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits until `done` holds, polling every millisecond; false when `limit` passed first.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kelo::bench
