// One final transcript of the history and the JSON form of the whole history: a compact array,
// newest first, each object's keys in the order "text", "timestamp_ms", "mode", then "engine" when
// present and "processing_ms" when not 0. The same text is the plaintext of history.dpapi and the
// answer of get_history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::dictation {

struct HistoryEntry {
  std::string text;
  std::uint64_t timestamp_ms = 0;     // when it was added, milliseconds since 1970
  std::string mode;                   // "cloud", "local" or "local (cloud fallback)"
  std::optional<std::string> engine;  // the local engine, when one did the work
  std::uint64_t processing_ms = 0;    // 0: not measured

  bool operator==(const HistoryEntry&) const = default;
};

// The caller wipes the text when done: it holds every transcript in plain text.
std::string encode_history_json(const std::vector<HistoryEntry>& entries);

// Accepts the keys in any order and skips unknown ones; "text", "timestamp_ms" and "mode" are
// required, "engine" may be null, "processing_ms" must be a non-negative integer when present, and
// a key given twice is an error. One error makes the whole text invalid. Errors carry the place.
util::Result<std::vector<HistoryEntry>> decode_history_json(std::string_view text);

// Overwrites every transcript before the entries are released.
void wipe_history_entries(std::vector<HistoryEntry>& entries) noexcept;

}  // namespace kelo::dictation
