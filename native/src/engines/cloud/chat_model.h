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
};

// The two messages: the system prompt (context-editing form when the selected text is not blank)
// and the framed transcript followed by the selected-text block.
ChatCompletionRequest build_chat_completion_request(std::string_view model,
                                                    std::string_view transcript,
                                                    std::string_view selected_text,
                                                    std::string_view language,
                                                    std::string_view dictionary);

util::Result<std::string> post_process_with_chat_model(const net::HttpClient& client,
                                                       const ChatModelCall& call,
                                                       std::stop_token stop = {});

// Answers of a chat service, read from the error text of post_process_with_chat_model (which
// carries the status and the body):
// the model was retired: a 400 with the error code "model_decommissioned" (Groq's answer);
bool is_model_decommissioned_error(std::string_view error);
// the Hugging Face router serves the model through no provider the account has enabled: a 400
// "The requested model '...' is not supported by any provider you have enabled".
bool is_model_unsupported_by_providers_error(std::string_view error);
// The WARN line of a retired model: "{label} chat model '{model}' has been decommissioned by the
// service; {consequence}: {error}".
std::string decommissioned_model_warning(std::string_view label, std::string_view model,
                                         std::string_view consequence, std::string_view error);

}  // namespace kelo::engines
