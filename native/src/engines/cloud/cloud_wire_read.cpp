// Strict readers of the response records, on the pull reader the settings decoders use.
#include <initializer_list>

#include "engines/cloud/cloud_wire.h"
#include "util/json_text_reader.h"

namespace kelo::engines {
namespace {

using util::JsonTextReader;
using util::Status;

// Supplies the expected-type words for read_object, such as "struct ChatChoice", so that an error
// names the record that should have stood there.
std::string struct_named(std::string_view record) { return "struct " + std::string(record); }

// Peeks at one character without consuming it, which is enough because null is the one JSON value
// that starts with n. A misspelt word such as nul also answers true here; matching the whole word
// is left to read_literal.
bool next_is_null(JsonTextReader& r) {
  r.skip_whitespace();
  return r.peek() == 'n';
}

// Tests for the opening quote first, so a number, an object or null is reported as a wrong type
// before read_string starts.
Status read_text(JsonTextReader& r, std::string& out) {
  r.skip_whitespace();
  if (r.peek() != '"') return util::fail(r.invalid_type("a string"));
  return r.read_string(out);
}

// An optional field: null reads as absent; `read` fills the value otherwise.
template <typename T, typename Read>
Status read_optional(JsonTextReader& r, std::optional<T>& field, Read&& read) {
  if (next_is_null(r)) {
    field.reset();
    return r.read_literal("null");
  }
  // Read into a local and moved over after success, so a failed read leaves `field` as it was.
  T value{};
  if (auto st = read(r, value); !st) return st;
  field = std::move(value);
  return {};
}

// Tracks which record keys were seen, for the duplicate check.
struct Seen {
  std::vector<std::string_view> keys;
  // Returns false for a key met before. Keys are kept as views, not copies, so callers pass their
  // own key text and not the `name` lent to the callback. A linear search is enough for records
  // with one or two known keys.
  bool mark(std::string_view key) {
    for (auto k : keys) {
      if (k == key) return false;
    }
    keys.push_back(key);
    return true;
  }
};

// `at` is the position handed to the field callback, so the error points there and not at the
// place the reader has reached since.
Status duplicate(JsonTextReader& r, std::string_view key, std::size_t at) {
  return util::fail(r.error_at("duplicate field `" + std::string(key) + "`", at));
}

// One record with one optional field `key` read by `read`.
template <typename T, typename Read>
Status read_single_field_record(JsonTextReader& r, std::string_view record, std::string_view key,
                                std::optional<T>& field, Read&& read) {
  Seen seen;
  return r.read_object(struct_named(record),
                       [&](const std::string& name, std::size_t, std::size_t at) -> Status {
                         if (name != key) return r.skip_value();
                         // Marked before the value is read, so a null counts as an occurrence:
                         // {"content":null,"content":"a"} fails as a duplicate. An unknown key
                         // given twice passes, because it was skipped above without being marked.
                         if (!seen.mark(key)) return duplicate(r, key, at);
                         return read_optional(r, field, read);
                       });
}

template <typename T>
Status read_list(JsonTextReader& r, std::vector<T>& out,
                 Status (*read_element)(JsonTextReader&, T&)) {
  return r.read_array("a sequence", [&](std::size_t) -> Status {
    // Elements do not go through read_optional, so a null inside the array reaches the element's
    // record reader, which expects an object; it is not taken as an absent entry. Elements are
    // appended in order, each after it was read completely.
    T element{};
    if (auto st = read_element(r, element); !st) return st;
    out.push_back(std::move(element));
    return {};
  });
}

// One record of several optional fields; `on_field(key)` reads the value of the record's field
// `key` (one of `keys`). Any other key is skipped.
template <typename OnField>
Status read_record(JsonTextReader& r, std::string_view record,
                   std::initializer_list<std::string_view> keys, OnField&& on_field) {
  // The callback captures by reference, including the caller's braced key list, which lives only
  // until the read_record call is over. The callback must not be kept beyond that.
  Seen seen;
  return r.read_object(struct_named(record),
                       [&](const std::string& name, std::size_t, std::size_t at) -> Status {
                         for (const std::string_view key : keys) {
                           if (name != key) continue;
                           if (!seen.mark(key)) return duplicate(r, key, at);
                           return on_field(key);
                         }
                         return r.skip_value();
                       });
}

Status read_bool(JsonTextReader& r, bool& out) {
  r.skip_whitespace();
  if (r.peek() == 't') {
    // Set before the rest of the word is matched. If that match fails, the error goes up and
    // read_optional drops the value.
    out = true;
    return r.read_literal("true");
  }
  if (r.peek() == 'f') {
    out = false;
    return r.read_literal("false");
  }
  return util::fail(r.invalid_type("a boolean"));
}

// The readers from here on mirror the nesting of the responses, innermost first, because one is
// passed by name to the next: message, then choice, then the list of choices.
Status read_chat_message(JsonTextReader& r, ChatMessageResponse& out) {
  return read_single_field_record(r, "ChatMessageResponse", "content", out.content, read_text);
}
Status read_chat_choice(JsonTextReader& r, ChatChoice& out) {
  return read_single_field_record(r, "ChatChoice", "message", out.message, read_chat_message);
}
Status read_chat_choices(JsonTextReader& r, std::vector<ChatChoice>& out) {
  return read_list(r, out, read_chat_choice);
}
Status read_gemini_part(JsonTextReader& r, GeminiResponsePart& out) {
  return read_record(r, "GeminiResponsePart", {"text", "thought"},
                     [&](std::string_view key) -> Status {
                       if (key == "text") return read_optional(r, out.text, read_text);
                       // This can only be "thought", since read_record calls back with listed keys
                       // alone. A key added to the list needs a branch of its own, or its value
                       // would be read as a boolean into `thought`.
                       return read_optional(r, out.thought, read_bool);
                     });
}
Status read_gemini_parts(JsonTextReader& r, std::vector<GeminiResponsePart>& out) {
  return read_list(r, out, read_gemini_part);
}
Status read_gemini_content(JsonTextReader& r, GeminiResponseContent& out) {
  return read_single_field_record(r, "GeminiResponseContent", "parts", out.parts,
                                  read_gemini_parts);
}
Status read_gemini_candidate(JsonTextReader& r, GeminiCandidate& out) {
  return read_record(r, "GeminiCandidate", {"content", "finishReason"},
                     [&](std::string_view key) -> Status {
                       if (key == "content") {
                         return read_optional(r, out.content, read_gemini_content);
                       }
                       // What remains is finishReason. It is kept as plain text, so a reason
                       // unknown to this code does not fail the parse.
                       return read_optional(r, out.finish_reason, read_text);
                     });
}
Status read_gemini_prompt_feedback(JsonTextReader& r, GeminiPromptFeedback& out) {
  return read_single_field_record(r, "GeminiPromptFeedback", "blockReason", out.block_reason,
                                  read_text);
}
Status read_gemini_candidates(JsonTextReader& r, std::vector<GeminiCandidate>& out) {
  return read_list(r, out, read_gemini_candidate);
}

// The `text` record of the two transcription services; `required` decides a missing key.
Status read_text_record(JsonTextReader& r, std::string_view record, bool required,
                        std::string& out) {
  Seen seen;
  bool found = false;
  auto st = r.read_object(struct_named(record),
                          [&](const std::string& name, std::size_t, std::size_t at) -> Status {
                            if (name != "text") return r.skip_value();
                            if (!seen.mark("text")) return duplicate(r, "text", at);
                            found = true;
                            // read_text is called directly, without read_optional, so a null is a
                            // type error even where the key itself may be missing.
                            return read_text(r, out);
                          });
  if (!st) return st;
  // For a body of {"language":"en"}, `required` true gives this error, while false returns success
  // and leaves `out` at its empty default.
  if (!found && required) return util::fail(r.error_here("missing field `text`"));
  return {};
}

// The whole body: one value, then only white space.
template <typename T, typename Read>
util::Result<T> parse_body(std::string_view body, Read&& read) {
  // The reader works on the caller's `body`, but the records own their strings, so the result may
  // outlive the body.
  JsonTextReader r(body);
  T value{};
  if (auto st = read(r, value); !st) return util::fail(st.error());
  r.skip_whitespace();
  // {"text":"a"} followed by a line feed passes; followed by x it fails here, although the record
  // itself was read without error.
  if (!r.at_end()) return util::fail(r.error_here("trailing characters"));
  return value;
}

}  // namespace

// An empty object parses successfully with `choices` absent; extract_chat_completion_text decides
// later whether there is an answer. A bare null as the whole body is not accepted, since
// read_optional is applied to fields and not to the root.
util::Result<ChatCompletionResponse> parse_chat_completion_response(std::string_view body) {
  return parse_body<ChatCompletionResponse>(body, [](JsonTextReader& r, auto& out) {
    return read_single_field_record(r, "ChatCompletionResponse", "choices", out.choices,
                                    read_chat_choices);
  });
}

util::Result<GeminiResponse> parse_gemini_response(std::string_view body) {
  return parse_body<GeminiResponse>(body, [](JsonTextReader& r, auto& out) {
    // A response with promptFeedback and no candidates is a successful parse. gemini_reply_text
    // turns it into the reason for the missing answer.
    return read_record(r, "GeminiResponse", {"candidates", "promptFeedback"},
                       [&](std::string_view key) -> Status {
                         if (key == "candidates") {
                           return read_optional(r, out.candidates, read_gemini_candidates);
                         }
                         return read_optional(r, out.prompt_feedback, read_gemini_prompt_feedback);
                       });
  });
}

util::Result<WhisperResponse> parse_whisper_response(std::string_view body) {
  return parse_body<WhisperResponse>(body, [](JsonTextReader& r, auto& out) {
    return read_text_record(r, "WhisperResponse", true, out.text);
  });
}

util::Result<HuggingFaceResponse> parse_hugging_face_response(std::string_view body) {
  return parse_body<HuggingFaceResponse>(body, [](JsonTextReader& r, auto& out) {
    return read_text_record(r, "HuggingFaceResponse", false, out.text);
  });
}

}  // namespace kelo::engines
