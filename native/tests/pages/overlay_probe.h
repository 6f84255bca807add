// What the overlay's screen tests read from its page while they run on a clock of their own: the
// pill fading out on the page's time, and the recording timer, which counts whole seconds (a test
// that stalls for a second reads "0:01" where it waited for "0:00").
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

namespace kelo::testing {

// The pill's opacity while it is on show, or "fading" once the page has let it go (an error's
// 2.5 s are up, or a hide was asked for): it will not come back by itself then.
inline constexpr char kPillOpacity[] = R"JS((() => {
  const pill = document.getElementById('overlay-pill');
  return pill.classList.contains('visible') ? getComputedStyle(pill).opacity : 'fading';
})())JS";

// The seconds a timer text ("m:ss") shows; nothing for any other text.
inline std::optional<long> timer_seconds(const std::string& text) {
  static const std::regex kTimer(R"(^(\d+):([0-5]\d)$)");
  std::smatch parts;
  if (!std::regex_match(text, parts, kTimer)) return std::nullopt;
  return std::stol(parts[1]) * 60 + std::stol(parts[2]);
}

// Whether `text` (read before this call) is the timer of a recording that began no earlier than
// `since`: it shows at most the whole seconds passed since then.
inline bool timer_started_since(const std::string& text,
                                std::chrono::steady_clock::time_point since) {
  const auto shown = timer_seconds(text);
  const auto passed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  return shown && *shown <= passed.count();
}

}  // namespace kelo::testing
