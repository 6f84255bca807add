// The chat-model clean-up: a transcript (and the selected text it may be an instruction about) to
// an OpenAI-style chat-completions endpoint; the answer is the cleaned text. One request, no retry,
// no log line; what a failure means is the caller's business.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "engines/cloud/cloud_wire.h"
#include "net/http_client.h"
#include "util/result.h"

namespace kelo::engines {

struct ChatModelCall {
  std::string_view location;  // full https location of ".../chat/completions"
  std::string_view api_key;
  std::string_view model;
  std::string_view transcript;
  std::string_view selected_text;  // empty when none
  std::string_view language;       // empty for automatic detection
  std::string_view dictionary;
  std::string_view label;  // "OpenAI", "Groq", "Hugging Face", "Custom"
  // Sent as "reasoning_effort" when not empty: a service's reasoning model that would otherwise
  // think at length before a clean-up (see cloud_models.h).
  std::string_view reasoning_effort = {};
};

// The two messages: the system prompt (context-editing form when the selected text is not blank)
// and the framed transcript followed by the selected-text block; the reasoning effort when set.
ChatCompletionRequest build_chat_completion_request(const ChatModelCall& call);

util::Result<std::string> post_process_with_chat_model(const net::HttpClient& client,
                                                       const ChatModelCall& call,
                                                       std::stop_token stop = {});

}  // namespace kelo::engines
