// Waiting on a condition instead of a sleep: polls until it holds or the limit passes, with a last
// look at the limit, so a loaded machine only makes a passing test slower.
#pragma once

#include <chrono>
#include <thread>

namespace kelo::testing {

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace kelo::testing
