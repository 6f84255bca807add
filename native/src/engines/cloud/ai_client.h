// Cloud transcription: one finished recording to the provider chosen in the settings (OpenAI, Groq,
// a custom OpenAI-compatible server, Hugging Face or Gemini), optionally cleaned up by a chat
// model. The only cloud entry point of the dictation pipeline; it keeps no state between calls
// apart from the shared API client and one spare buffer for the recording's bytes. Log lines use
// the category "LLM" and carry only lengths of speech texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engines/cloud/cloud_models.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "util/result.h"
#include "util/runtime.h"
#include "util/secret.h"

namespace kelo::engines {

// The services' base locations: configuration, with the real services as defaults. Tests point them
// at loopback stubs.
struct CloudEndpoints {
  std::string openai = "https://api.openai.com";
  std::string groq = "https://api.groq.com";
  std::string hugging_face = "https://router.huggingface.co";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string custom_default{settings::kDefaultCustomApiUrl};
};

// The arguments of one call; every text is borrowed for the call's duration.
struct CloudTranscriptionRequest {
  std::string_view api_key;
  std::string_view wav_path;       // 16 kHz mono 16-bit PCM WAV
  std::string_view selected_text;  // empty when none or for previews
  std::string_view language;       // empty for automatic detection, else a language code
  std::string_view dictionary;
  settings::ApiProvider provider = settings::ApiProvider::Gemini;
  std::optional<std::string_view> custom_api_url;
  std::optional<std::string_view> custom_model_name;
  bool post_process = false;  // true for a final transcription, false for a live preview
};

// Seams; empty members take the product's defaults.
struct CloudCallOptions {
  const CloudEndpoints* endpoints = nullptr;
  std::shared_ptr<const net::HttpClient> client;  // default: the shared API client
  // Reads the WAV file (on the blocking pool); default: the file system.
  std::function<util::Result<std::string>(const std::string& path)> read_file;
};

// Blocking; run it as a task. Stopping `stop` abandons the call: the request in flight ends at once
// and no further request is made.
util::Result<std::string> transcribe_with_cloud_provider(util::Runtime& runtime,
                                                         const CloudTranscriptionRequest& request,
                                                         std::stop_token stop = {},
                                                         const CloudCallOptions& options = {});

// Touches the spare recording buffer once (start-up warm-up), so the first upload of a process
// copies its recording into resident memory.
void warm_up_recording_buffer();

// --- running a call as a task
// -----------------------------------------------------------------------

// A request that owns its texts, for calls that outlive the caller's frame.
struct OwnedCloudTranscriptionRequest {
  util::SecretString api_key;
  std::string wav_path;
  std::string selected_text;
  std::string language;
  std::string dictionary;
  settings::ApiProvider provider = settings::ApiProvider::Gemini;
  std::optional<std::string> custom_api_url;
  std::optional<std::string> custom_model_name;
  bool post_process = false;

  CloudTranscriptionRequest view() const;
};

// The settings' part of a request: the active key, provider, custom server and dictionary.
OwnedCloudTranscriptionRequest cloud_request_from_settings(const settings::Settings& settings,
                                                           std::string wav_path,
                                                           std::string selected_text,
                                                           std::string language, bool post_process);

// A cloud call running on the task pool. Dropping or abandoning it stops its transfer at once.
class CloudTranscriptionTask {
 public:
  CloudTranscriptionTask() = default;
  CloudTranscriptionTask(CloudTranscriptionTask&&) noexcept = default;
  CloudTranscriptionTask& operator=(CloudTranscriptionTask&& other) noexcept;
  ~CloudTranscriptionTask();

  // The result, or none when `limit` passed first; the call is then abandoned.
  std::optional<util::Result<std::string>> wait_for(std::chrono::milliseconds limit);
  // The result; after abandon() it comes at once (an abandoned call's result is an error).
  util::Result<std::string> wait();
  void abandon();

  struct State;

 private:
  friend CloudTranscriptionTask spawn_cloud_transcription(util::Runtime&,
                                                          OwnedCloudTranscriptionRequest,
                                                          CloudCallOptions);
  std::shared_ptr<State> state_;
};

CloudTranscriptionTask spawn_cloud_transcription(util::Runtime& runtime,
                                                 OwnedCloudTranscriptionRequest request,
                                                 CloudCallOptions options = {});

}  // namespace kelo::engines
