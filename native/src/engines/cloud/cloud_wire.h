// The JSON records of the cloud services: request bodies we write and response bodies we read.
// Reading is strict: one JSON value with only white space around it; a record key given twice, a
// missing required key or a value of the wrong type is an error ("duplicate field `x`",
// "missing field `x`", "invalid type: ..., expected struct X") with its line and column. Unknown
// keys are skipped whatever they hold; null reads as absent for optional fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::engines {

// --- written
// ----------------------------------------------------------------------------------------
struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::string> reasoning_effort = std::nullopt;  // written after the messages
};

struct GeminiInlineData {
  std::string mime_type;  // JSON key "mimeType"
  std::string data;       // base64, standard alphabet, padded
};

struct GeminiPart {
  std::optional<GeminiInlineData> inline_data;  // JSON key "inlineData"
  std::optional<std::string> text;
};

struct GeminiContent {
  std::vector<GeminiPart> parts;
};

struct GeminiRequest {
  std::vector<GeminiContent> contents;
};

// Compact UTF-8 JSON with the fields in declaration order; absent optional fields are left out.
// Invalid UTF-8 in a text is written as U+FFFD, so writing never fails.
std::string to_json(const ChatCompletionRequest& request);
std::string to_json(const GeminiRequest& request);
// Appends `text` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

// --- read
// -------------------------------------------------------------------------------------------
struct ChatMessageResponse {
  std::optional<std::string> content;
};
struct ChatChoice {
  std::optional<ChatMessageResponse> message;
};
struct ChatCompletionResponse {
  std::optional<std::vector<ChatChoice>> choices;
};

struct GeminiResponsePart {
  std::optional<std::string> text;
  std::optional<bool> thought;  // true for the model's own reasoning, not part of the answer
};
struct GeminiResponseContent {
  std::optional<std::vector<GeminiResponsePart>> parts;
};
struct GeminiCandidate {
  std::optional<GeminiResponseContent> content;
  std::optional<std::string> finish_reason;  // JSON key "finishReason": "STOP", "SAFETY", ...
};
struct GeminiPromptFeedback {
  std::optional<std::string> block_reason;  // JSON key "blockReason"
};
struct GeminiResponse {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiPromptFeedback> prompt_feedback;  // JSON key "promptFeedback"
};

struct WhisperResponse {
  std::string text;  // required
};
struct HuggingFaceResponse {
  std::string text;  // empty when the key is missing; null is an error
};

util::Result<ChatCompletionResponse> parse_chat_completion_response(std::string_view body);
util::Result<GeminiResponse> parse_gemini_response(std::string_view body);
util::Result<WhisperResponse> parse_whisper_response(std::string_view body);
util::Result<HuggingFaceResponse> parse_hugging_face_response(std::string_view body);

// The first choice's message content exactly as received (empty is a success), or
// "{label} Chat Completion response did not contain expected text content structure.".
util::Result<std::string> extract_chat_completion_text(
    std::optional<std::vector<ChatChoice>> choices, std::string_view label);

// The answer of the first candidate: the text of every part that has text and is not a thought,
// joined in order (a part may carry only a thought signature, and newer models split the text over
// parts); an empty text counts. When no part has text, the error says why: "the prompt was blocked
// ({blockReason})", "finish reason {finishReason}", "no candidates" or "no text parts".
util::Result<std::string> gemini_reply_text(GeminiResponse response);

}  // namespace kelo::engines
