// Internal to the cloud client: one call's context and the per-provider flows.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "engines/cloud/ai_client.h"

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

// OpenAI and Groq: the built-in Whisper-compatible services with a chat clean-up.
util::Result<std::string> transcribe_whisper_service(const CloudCall& call);
util::Result<std::string> transcribe_custom(const CloudCall& call);
util::Result<std::string> transcribe_hugging_face(const CloudCall& call);
util::Result<std::string> transcribe_gemini(const CloudCall& call);

// The result of a call whose caller gave up on it.
util::Error abandoned();
// A clean-up of selected text that failed: the spoken instruction must not replace the selection.
util::Error selected_text_edit_failed(const std::string& error);

}  // namespace kelo::engines::detail
