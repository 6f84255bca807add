// Internal to the cloud client: one call's context and the per-provider flows.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "engines/cloud/ai_client.h"
#include "engines/cloud/chat_model.h"

namespace kelo::engines {

// Base64 with the standard alphabet and padding.
std::string encode_base64(std::string_view bytes);
// The generateContent body: the inline audio, then the prompt (transcription or editing form).
std::string build_gemini_request_body(std::string_view wav,
                                      const CloudTranscriptionRequest& request);

}  // namespace kelo::engines

namespace kelo::engines::detail {

struct CloudCall {
  const net::HttpClient& client;
  const CloudEndpoints& endpoints;
  const CloudTranscriptionRequest& request;
  std::shared_ptr<const std::string> wav;
  std::stop_token stop;
};

inline constexpr std::string_view kLogCategory = "LLM";

// The options' client, else the shared API client.
util::Result<std::shared_ptr<const net::HttpClient>> client_for(const CloudCallOptions& options);
// The options' endpoints, else the services' own.
const CloudEndpoints& endpoints_for(const CloudCallOptions& options);

// OpenAI and Groq: the built-in Whisper-compatible services with a chat clean-up.
util::Result<std::string> transcribe_whisper_service(const CloudCall& call);
util::Result<std::string> transcribe_custom(const CloudCall& call);
util::Result<std::string> transcribe_hugging_face(const CloudCall& call);
util::Result<std::string> transcribe_gemini(const CloudCall& call);

// The Hugging Face chat models tried in order with `call` (its model is ignored) until one
// answers: the clean-up of selected text and a history text's re-processing. Each failure is
// logged at WARN, a retired model in words of its own (with `consequence` when it was the last
// model). A refusal that would be the same for every model (400, 401, 403, except a model that no
// enabled provider serves or that was retired) ends the walk with its error; after the last model
// "Hugging Face all LLM models failed: {error}" is logged and the last error is the result.
struct HuggingFaceChatAnswer {
  std::string text;
  std::string_view model;
};
util::Result<HuggingFaceChatAnswer> ask_hugging_face_chat_models(const net::HttpClient& client,
                                                                 ChatModelCall call,
                                                                 std::string_view consequence,
                                                                 std::stop_token stop);

// The result of a call whose caller gave up on it.
util::Error abandoned();
// A clean-up of selected text that failed: the spoken instruction must not replace the selection.
util::Error selected_text_edit_failed(const std::string& error);

}  // namespace kelo::engines::detail
