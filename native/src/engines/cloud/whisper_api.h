// One recording to a Whisper-compatible transcription endpoint (OpenAI, Groq, a custom server) as a
// multipart upload: one request, no retry, no log line; every failure names the provider.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/result.h"

namespace kelo::engines {

struct WhisperApiCall {
  std::string_view location;  // full https location, ".../audio/transcriptions"
  std::string_view api_key;
  std::string_view model;
  std::string_view language;  // empty for automatic detection
  std::string_view dictionary;
  std::string_view label;  // "OpenAI", "Groq" or "Custom"
};

// The form: "file" (audio.wav, audio/wav), "model", "language" when it is a known code, "prompt"
// with the trimmed dictionary when not blank. Returns the response's `text` unchanged.
util::Result<std::string> transcribe_with_whisper_api(const net::HttpClient& client,
                                                      std::shared_ptr<const std::string> wav_bytes,
                                                      const WhisperApiCall& call,
                                                      std::stop_token stop = {});

// "{label} ... returned status code {status}. Response body: {body}" pieces shared by the callers.
// The key that was sent is scrubbed from the body: some services quote the request's
// authorization in their error replies.
std::string response_body_or_placeholder(const net::HttpResponse& response,
                                         std::string_view sent_key);

}  // namespace kelo::engines
