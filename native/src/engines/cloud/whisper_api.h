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
  // The part that carries the language code: "language", or "languages[]" for a model that reads
  // an array of codes (see cloud_models.h).
  std::string_view language_field = "language";
};

// The form: "file" (audio.wav, audio/wav), "model", the language field when the language is a
// known code, "prompt" with the trimmed dictionary when not blank. Returns the response's `text`
// unchanged (other members of the reply, such as "languages" or "usage", are skipped).
util::Result<std::string> transcribe_with_whisper_api(const net::HttpClient& client,
                                                      std::shared_ptr<const std::string> wav_bytes,
                                                      const WhisperApiCall& call,
                                                      std::stop_token stop = {});

}  // namespace kelo::engines
