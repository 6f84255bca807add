/*
 * Writes the JSON request bodies by hand and picks the answer text out of parsed replies. Both
 * to_json overloads put their strings through append_json_string, which escapes them and replaces
 * invalid UTF-8, so text from outside cannot break the body. On the way back, the two extractors
 * turn a reply without usable text into an error that their callers report or use to try another
 * model.
 */
#include "engines/cloud/cloud_wire.h"

#include "util/utf8.h"

namespace kelo::engines {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at i, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t min;
  // The lead byte gives the length and the smallest code point that needs it. Continuation bytes,
  // 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence and end in the 0 below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  // The mask keeps the payload bits of the lead byte, 0x1F for a length of 2. For "é", C3 A9, that
  // is 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 AF decodes to
  // 0x2F, below the 0x800 that three bytes require.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Writes the key without escaping it, so it must be a plain literal such as those used below.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

// Appends text as a quoted JSON string. Throughout the loop, the bytes from run up to i are
// checked but not yet copied; flush must therefore run before anything else is appended, and run
// must restart behind the byte that was replaced.
void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Copy runs of bytes that need nothing in one go; stop only at the few that do.
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = valid_sequence_length(text, i);
      if (len != 0) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      // Skips a single byte, so the following ones are judged afresh. A text ending in the cut-off
      // sequence E2 82 gets two replacement characters.
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

std::string to_json(const ChatCompletionRequest& request) {
  std::string out = "{";
  append_key(out, "model");
  append_json_string(out, request.model);
  out += ',';
  append_key(out, "messages");
  out += '[';
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_key(out, "role");
    append_json_string(out, request.messages[i].role);
    out += ',';
    append_key(out, "content");
    append_json_string(out, request.messages[i].content);
    out += '}';
  }
  out += ']';
  // Left out entirely when not set, not written as null.
  if (request.reasoning_effort) {
    out += ',';
    append_key(out, "reasoning_effort");
    append_json_string(out, *request.reasoning_effort);
  }
  out += '}';
  return out;
}

std::string to_json(const GeminiRequest& request) {
  // Estimates the size first, so that the long base64 audio does not make the buffer grow again
  // and again. Text gets an eighth extra for escapes: 800 bytes count as 800 + 100 + 16 = 916. Too
  // low a guess costs only a reallocation.
  std::size_t size = 64;
  for (const auto& content : request.contents) {
    for (const auto& part : content.parts) {
      if (part.inline_data) size += part.inline_data->data.size() + 64;
      if (part.text) size += part.text->size() + part.text->size() / 8 + 16;
    }
  }
  std::string out;
  out.reserve(size);
  out += '{';
  append_key(out, "contents");
  out += '[';
  for (std::size_t c = 0; c < request.contents.size(); ++c) {
    if (c > 0) out += ',';
    out += '{';
    append_key(out, "parts");
    out += '[';
    const auto& parts = request.contents[c].parts;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) out += ',';
      out += '{';
      if (parts[p].inline_data) {
        append_key(out, "inlineData");
        out += '{';
        append_key(out, "mimeType");
        append_json_string(out, parts[p].inline_data->mime_type);
        out += ',';
        append_key(out, "data");
        append_json_string(out, parts[p].inline_data->data);
        out += '}';
      }
      if (parts[p].text) {
        // Needed only for a part with both fields; build_gemini_request_body sets just one in
        // each.
        if (parts[p].inline_data) out += ',';
        append_key(out, "text");
        append_json_string(out, *parts[p].text);
      }
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Reads only the first choice. Content that is present but empty counts as a success.
util::Result<std::string> extract_chat_completion_text(
    std::optional<std::vector<ChatChoice>> choices, std::string_view label) {
  if (choices && !choices->empty()) {
    auto& first = choices->front();
    if (first.message && first.message->content) return std::move(*first.message->content);
  }
  return util::fail(std::string(label) +
                    " Chat Completion response did not contain expected text content structure.");
}

util::Result<std::string> gemini_reply_text(GeminiResponse response) {
  const GeminiCandidate* first = response.candidates && !response.candidates->empty()
                                     ? &response.candidates->front()
                                     : nullptr;
  if (first != nullptr && first->content && first->content->parts) {
    // The optional tells a reply with no text part from one whose text is empty, which is a
    // success. Thought parts are skipped and the rest joined without a separator, so "Hel" and
    // "lo" give "Hello".
    std::optional<std::string> text;
    for (auto& part : *first->content->parts) {
      if (!part.text || part.thought.value_or(false)) continue;
      if (!text) text.emplace();
      *text += *part.text;
    }
    if (text) return std::move(*text);
  }
  // Tested before the missing candidates, so that a blocked prompt without candidates is reported
  // by its cause.
  if (response.prompt_feedback && response.prompt_feedback->block_reason) {
    return util::fail("the prompt was blocked (" + *response.prompt_feedback->block_reason + ")");
  }
  if (first == nullptr) return util::fail("no candidates");
  // Reached only when no text was found; a candidate that has text is returned whatever its finish
  // reason.
  if (first->finish_reason) return util::fail("finish reason " + *first->finish_reason);
  return util::fail("no text parts");
}

}  // namespace kelo::engines
