// OpenAI, Groq and the custom OpenAI-compatible server: the multipart upload, then the chat
// clean-up.
#include "diagnostics/logger.h"
#include "engines/cloud/chat_model.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/service_replies.h"
#include "engines/cloud/whisper_api.h"
#include "util/text_util.h"

namespace kelo::engines::detail {
namespace {

// Holds what differs between OpenAI and Groq, so that transcribe_whisper_service can run one flow
// for both. The paths are appended to the endpoint's base, which is why Groq's carry their own
// "/openai" prefix.
struct ServiceTable {
  std::string_view label;
  std::string_view transcription_path;
  std::string_view transcription_model;
  std::string_view language_field;
  std::string_view chat_path;
  std::string_view chat_model;
  std::string_view reasoning_effort;  // empty: none sent
};

constexpr ServiceTable kOpenAi{"OpenAI",
                               "/v1/audio/transcriptions",
                               kOpenAiTranscriptionModel,
                               kOpenAiTranscriptionLanguageField,
                               "/v1/chat/completions",
                               kOpenAiChatModel,
                               kOpenAiChatReasoningEffort};
constexpr ServiceTable kGroq{"Groq",     "/openai/v1/audio/transcriptions", kGroqTranscriptionModel,
                             "language", "/openai/v1/chat/completions",     kGroqChatModel,
                             {}};

constexpr std::string_view kTranscriptionSuffix = "/audio/transcriptions";

// The size test must come first: with a suffix longer than the text the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The call is filled by position and its fields are all string views, so reordering ChatModelCall
// would still compile here and send values in the wrong places.
util::Result<std::string> clean_up(const CloudCall& call, std::string_view location,
                                   std::string_view model, std::string_view label,
                                   std::string_view reasoning_effort,
                                   const std::string& transcript) {
  const auto& r = call.request;
  return post_process_with_chat_model(call.client,
                                      {location, r.api_key, model, transcript, r.selected_text,
                                       r.language, r.dictionary, label, reasoning_effort},
                                      call.stop);
}

}  // namespace

// Transcribes, then cleans up when post-processing is on, with or without selected text. If the
// clean-up fails, plain dictation falls back to the raw transcript, but with selected text the
// result is an error, because the transcript is then an instruction and not the wanted text.
util::Result<std::string> transcribe_whisper_service(const CloudCall& call) {
  const auto& r = call.request;
  // Any provider other than Groq gets the OpenAI table. The base below repeats the same test, and
  // the two must agree or one service's paths would be joined to the other's host.
  const ServiceTable& service = r.provider == settings::ApiProvider::Groq ? kGroq : kOpenAi;
  const std::string& base =
      r.provider == settings::ApiProvider::Groq ? call.endpoints.groq : call.endpoints.openai;
  const std::string location = base + std::string(service.transcription_path);
  auto transcript =
      transcribe_with_whisper_api(call.client, call.wav,
                                  {location, r.api_key, service.transcription_model, r.language,
                                   r.dictionary, service.label, service.language_field},
                                  call.stop);
  if (!transcript) {
    // Not a passing failure: every dictation fails until the model table names a newer model. Said
    // once per dictation, not again for each live preview.
    if (r.post_process && !call.stop.stop_requested() &&
        is_retired_model_error(transcript.error())) {
      diagnostics::log_warn(
          kLogCategory,
          retired_model_warning(service.label, "transcription model", service.transcription_model,
                                "nothing is transcribed", transcript.error()));
    }
    return transcript;
  }
  if (!r.post_process) return transcript;
  if (call.stop.stop_requested()) return abandoned();

  const std::string chat_location = base + std::string(service.chat_path);
  auto cleaned = clean_up(call, chat_location, service.chat_model, service.label,
                          service.reasoning_effort, *transcript);
  if (cleaned) return cleaned;
  // Asked only after the success test: a finished clean-up is still returned when the stop came
  // late, while a failure under a stop is neither logged nor replaced by the raw transcript.
  if (call.stop.stop_requested()) return abandoned();
  const bool edit = !util::is_blank(r.selected_text);
  // A failed edit that is not due to a retired model is not logged here; its error travels back in
  // the result instead.
  if (is_retired_model_error(cleaned.error())) {
    // Not a passing failure: every clean-up fails until the model table names a newer model.
    diagnostics::log_warn(
        kLogCategory, retired_model_warning(
                          service.label, "chat model", service.chat_model,
                          edit ? "the selected text is left as it was" : "using the raw transcript",
                          cleaned.error()));
  } else if (!edit) {
    // The clean-up is optional: a good transcript is never thrown away for it.
    diagnostics::log_warn(kLogCategory,
                          std::string(service.label) +
                              " chat cleanup failed; using the raw transcript: " + cleaned.error());
  }
  if (edit) return selected_text_edit_failed(cleaned.error());
  return transcript;
}

// One base address and one model name serve both requests. The chat step runs only for selected
// text, so plain dictation returns the transcript as the server gave it.
util::Result<std::string> transcribe_custom(const CloudCall& call) {
  const auto& r = call.request;
  // Copied into a string because trailing slashes are trimmed next: "host/v1//" becomes "host/v1",
  // and the suffix test and the joins below then see one form.
  std::string base(r.custom_api_url ? *r.custom_api_url
                                    : std::string_view(call.endpoints.custom_default));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The setting may be the base or the full transcription address: "host/v1" and
  // "host/v1/audio/transcriptions" lead to the same location.
  const std::string location =
      ends_with(base, kTranscriptionSuffix) ? base : base + std::string(kTranscriptionSuffix);
  // A name made only of whitespace counts as not set and gives the default model.
  const std::string_view model = r.custom_model_name && !util::is_blank(*r.custom_model_name)
                                     ? *r.custom_model_name
                                     : kDefaultCustomModel;
  auto transcript = transcribe_with_whisper_api(
      call.client, call.wav,
      {location, r.api_key, model, r.language, r.dictionary, "Custom", "language"}, call.stop);
  if (!transcript) return transcript;
  if (!r.post_process || util::is_blank(r.selected_text)) return transcript;
  if (call.stop.stop_requested()) return abandoned();

  std::string chat_base = base;
  // Undoes the full form of the setting, so "host/v1/audio/transcriptions" gives "host/v1" and the
  // chat request goes to "host/v1/chat/completions".
  if (ends_with(chat_base, kTranscriptionSuffix)) {
    chat_base.resize(chat_base.size() - kTranscriptionSuffix.size());
  }
  // The joined address is a temporary that lives until the call returns, long enough for the view
  // taken of it. The empty effort keeps that field out of the request.
  auto cleaned = clean_up(call, chat_base + "/chat/completions", model, "Custom", {}, *transcript);
  if (cleaned) return cleaned;
  if (call.stop.stop_requested()) return abandoned();
  return selected_text_edit_failed(cleaned.error());
}

}  // namespace kelo::engines::detail
