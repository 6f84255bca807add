/*
 * Converts history entries to JSON text and back while keeping track of the plain-text buffers it
 * fills. Encoding sends every piece through one append helper that wipes a buffer before giving it
 * up. Decoding reads straight into the result vector, one object at a time, and wipes what it has
 * collected when the text turns out to be invalid.
 */
#include "dictation/history/history_entry.h"

#include <charconv>

#include "settings/settings_json.h"
#include "util/json_text_reader.h"
#include "util/secret.h"

namespace kelo::dictation {
namespace {

using util::JsonTextReader;
using util::Status;

// Appends through `append`, first moving to a larger buffer when `most` more bytes might not fit:
// a buffer that grows by itself would leave copies of the transcripts behind unwiped.
template <typename Append>
void append_wiped(std::string& out, std::size_t most, Append&& append) {
  // With capacity 100, size 90 and `most` 20, only 10 bytes are free, so a buffer of max(200, 110)
  // = 200 is reserved. The contents are copied before the old buffer is wiped, and the swap comes
  // last. `most` must be a true upper bound, or the append itself could reallocate.
  if (out.capacity() - out.size() < most) {
    std::string larger;
    larger.reserve(std::max(out.capacity() * 2, out.size() + most));
    larger.append(out);
    util::wipe_secret(out);
    out.swap(larger);
  }
  append(out);
}

// The 2 covers the quotes: a text of 10 bytes asks for room for 62.
void append_text(std::string& out, std::string_view text) {
  // Six bytes per input byte is the longest escape ("\u001f").
  append_wiped(out, text.size() * 6 + 2,
               [&](std::string& buffer) { settings::append_json_string(buffer, text); });
}

void append_raw(std::string& out, std::string_view raw) {
  append_wiped(out, raw.size(), [&](std::string& buffer) { buffer.append(raw); });
}

Status read_text(JsonTextReader& r, std::string& out) {
  r.skip_whitespace();
  if (r.peek() != '"') return util::fail(r.invalid_type("a string"));
  return r.read_string(out);
}

// Parses the digits with from_chars rather than using the double, which is exact only up to 2^53.
// 1.5 and -1 are refused with their own messages, and 18446744073709551616 (2^64) is refused
// because it overflows.
Status read_u64(JsonTextReader& r, std::uint64_t& out) {
  r.skip_whitespace();
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return util::fail(r.invalid_type("u64"));
  // Taken before the number is read, so that errors point at its first character.
  const std::size_t start = r.position();
  double value = 0;
  bool is_integer = false;
  std::string integer_text;
  if (auto st = r.read_number(value, is_integer, integer_text); !st) return st;
  if (!is_integer) {
    return util::fail(
        r.error_at("invalid type: " + util::describe_float(value) + ", expected u64", start));
  }
  if (integer_text.starts_with('-')) {
    return util::fail(
        r.error_at("invalid value: integer `" + integer_text + "`, expected u64", start));
  }
  const auto [end, ec] =
      std::from_chars(integer_text.data(), integer_text.data() + integer_text.size(), out);
  if (ec != std::errc() || end != integer_text.data() + integer_text.size()) {
    return util::fail(r.error_at("invalid value: integer, expected u64", start));
  }
  return {};
}

Status read_entry(JsonTextReader& r, HistoryEntry& entry) {
  std::vector<std::string> seen;
  bool has_text = false, has_timestamp = false, has_mode = false;
  auto read_member = [&](const std::string& key, std::size_t key_start, std::size_t) -> Status {
    for (const auto& earlier : seen) {
      if (earlier == key) return util::fail(r.error_at("duplicate field `" + key + "`", key_start));
    }
    // Unknown keys are remembered too, so repeating one of them is also an error.
    seen.push_back(key);
    if (key == "text") {
      has_text = true;
      return read_text(r, entry.text);
    }
    if (key == "timestamp_ms") {
      has_timestamp = true;
      return read_u64(r, entry.timestamp_ms);
    }
    if (key == "mode") {
      has_mode = true;
      return read_text(r, entry.mode);
    }
    if (key == "engine") {
      r.skip_whitespace();
      // Among JSON values only null starts with 'n'; anything else has to pass as a string.
      if (r.peek() == 'n') {
        entry.engine.reset();
        return r.read_literal("null");
      }
      entry.engine.emplace();
      return read_text(r, *entry.engine);
    }
    // When the key is absent the field keeps its 0, which matches the encoder leaving out a 0.
    if (key == "processing_ms") return read_u64(r, entry.processing_ms);
    return r.skip_value();
  };
  if (auto st = r.read_object("struct HistoryEntry", read_member); !st) return st;
  for (auto [present, name] :
       {std::pair{has_text, "text"}, std::pair{has_timestamp, "timestamp_ms"},
        std::pair{has_mode, "mode"}}) {
    if (!present) return util::fail(r.error_here(std::string("missing field `") + name + "`"));
  }
  return {};
}

}  // namespace

std::string encode_history_json(const std::vector<HistoryEntry>& entries) {
  // 2 for the brackets and 96 per entry for keys, punctuation and numbers. It is only a first
  // guess: append_text asks for the worst case, so one entry with a 1000-byte text and mode
  // "cloud" starts at 1103 bytes and still moves to a buffer of about 6011.
  std::size_t estimate = 2;
  for (const auto& entry : entries) {
    estimate +=
        entry.text.size() + entry.mode.size() + (entry.engine ? entry.engine->size() : 0) + 96;
  }
  std::string out;
  out.reserve(estimate);
  append_raw(out, "[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HistoryEntry& entry = entries[i];
    append_raw(out, i == 0 ? "{\"text\":" : ",{\"text\":");
    append_text(out, entry.text);
    append_raw(out, ",\"timestamp_ms\":" + std::to_string(entry.timestamp_ms) + ",\"mode\":");
    append_text(out, entry.mode);
    if (entry.engine) {
      append_raw(out, ",\"engine\":");
      append_text(out, *entry.engine);
    }
    if (entry.processing_ms != 0) {
      append_raw(out, ",\"processing_ms\":" + std::to_string(entry.processing_ms));
    }
    append_raw(out, "}");
  }
  append_raw(out, "]");
  return out;
}

util::Result<std::vector<HistoryEntry>> decode_history_json(std::string_view text) {
  JsonTextReader r(text);
  std::vector<HistoryEntry> entries;
  auto fail = [&](std::string message) -> util::Result<std::vector<HistoryEntry>> {
    wipe_history_entries(entries);
    return util::fail(std::move(message));
  };
  auto st = r.read_array("a sequence", [&](std::size_t) -> Status {
    // The entry joins the vector before it is read, so a failure halfway through leaves its
    // partial text where `fail` wipes it.
    entries.emplace_back();
    return read_entry(r, entries.back());
  });
  if (!st) return fail(st.error());
  r.skip_whitespace();
  if (!r.at_end()) return fail(r.error_here("trailing characters"));
  return entries;
}

void wipe_history_entries(std::vector<HistoryEntry>& entries) noexcept {
  for (auto& entry : entries) {
    util::wipe_secret(entry.text);
    util::wipe_secret(entry.mode);
    if (entry.engine) util::wipe_secret(*entry.engine);
  }
  entries.clear();
}

}  // namespace kelo::dictation
