/*
 * Sends one stored text down the clean-up route that the settings select. The language is resolved
 * first; then the local normaliser and the custom provider are settled before a client is
 * obtained, so neither of them sends a request. For the chat services a switch fills a
 * ChatService, and one ChatModelCall built from it serves both the Hugging Face model series and
 * the single chat-model call. Gemini leaves through the default branch, because its request and
 * reply have another shape. Failures travel back as the error of the Result.
 */
#include "engines/cloud/history_reprocess.h"

#include "diagnostics/logger.h"
#include "engines/cloud/chat_model.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/prompts.h"
#include "engines/cloud/service_replies.h"
#include "net/api_clients.h"
#include "net/http_status.h"
#include "text/transcript_normalizer.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace {

// The consequence clause of the log lines. retired_model_warning puts it between "; " and ": ",
// hence no capital and no full stop.
constexpr std::string_view kLeftAsItWas = "the history text is left as it was";

// What differs between the chat services apart from the base address. `model` is empty for Hugging
// Face, whose models are chosen in ask_hugging_face_chat_models; `reasoning_effort` is filled for
// OpenAI alone.
struct ChatService {
  std::string_view path;
  std::string_view model;
  std::string_view label;
  std::string_view reasoning_effort;
};

// GeminiRequest has no separate place for a system prompt, so the instructions and the text go as
// two text parts of one content, instructions first.
util::Result<std::string> reprocess_with_gemini(const net::HttpClient& client,
                                                const CloudEndpoints& endpoints,
                                                std::string_view api_key, std::string_view text,
                                                std::string_view language,
                                                std::string_view dictionary, std::stop_token stop) {
  GeminiRequest body;
  GeminiContent content;
  // A history entry has no selected text: false picks the language rule over the context-editing
  // rule, and the empty second argument below leaves out the selected-text block. The two must
  // agree.
  content.parts.push_back({std::nullopt, build_llm_system_prompt(language, dictionary, false)});
  content.parts.push_back({std::nullopt, build_chat_user_message(text, {})});
  body.contents.push_back(std::move(content));

  net::HttpRequest request;
  request.url = endpoints.gemini + "/v1beta/models/" + std::string(kReprocessGeminiModel) +
                ":generateContent";
  request.headers.push_back({"Content-Type", "application/json"});
  // The key travels in a header, so it is not part of the request URL.
  request.headers.push_back(net::secret_header("x-goog-api-key", "", api_key));
  request.body = std::make_shared<const std::string>(to_json(body));

  auto sent = client.send(request, stop);
  if (!sent) return util::fail("Gemini API request failed: " + sent.error());
  const net::HttpResponse& response = sent.value();
  // The status is tested before the body is parsed, so an error page is quoted with its status
  // instead of being reported as bad JSON. The quoted body has the key scrubbed.
  if (!response.is_success()) {
    return util::fail("Gemini API returned status code " + net::status_text(response.status) +
                      ". Response body: " + response_body_or_placeholder(response, api_key));
  }
  // The status was a success but the body could not be read, so it is reported here and not passed
  // to the parser.
  if (response.body_error) {
    return util::fail("Failed to parse Gemini JSON response: " + *response.body_error);
  }
  auto parsed = parse_gemini_response(response.body);
  if (!parsed) return util::fail("Failed to parse Gemini JSON response: " + parsed.error());
  auto answer = gemini_reply_text(std::move(parsed.value()));
  // A blocked text or an answer cut short says why, as in a dictation.
  if (!answer) {
    return util::fail(gemini_no_text_error(kReprocessGeminiModel, answer.error(), api_key));
  }
  return std::move(answer.value());
}

}  // namespace

// The comparison is exact: "auto" gives "ru", while "de" and even "AUTO" come back unchanged.
std::string reprocess_language(std::string_view language) {
  if (language.empty() || language == "auto" || language == "layout") return "ru";
  return std::string(language);
}

util::Result<std::string> reprocess_history_text(const settings::Settings& settings,
                                                 std::string_view text, std::string_view language,
                                                 std::stop_token stop,
                                                 const CloudCallOptions& options) {
  const std::string effective_language = reprocess_language(language);
  // A key of nothing but white space counts as no key, so cloud mode with such a key still uses
  // the local normaliser.
  if (settings.transcription_mode != "cloud" || util::is_blank(settings.api_key.view())) {
    return text::normalize_transcript(text, effective_language);
  }
  const settings::ApiProvider provider = settings::parse_api_provider(settings.api_provider);
  if (provider == settings::ApiProvider::Custom) return std::string(text);

  const auto shared_client = detail::client_for(options);
  if (!shared_client) return util::fail(shared_client.error());
  // A reference to what `shared_client` points to, so `shared_client` has to stay in scope until
  // the last call below.
  const net::HttpClient& client = **shared_client;
  const CloudEndpoints& endpoints = detail::endpoints_for(options);
  const std::string_view key = settings.api_key.view();

  ChatService service;
  std::string base;
  switch (provider) {
    case settings::ApiProvider::OpenAi:
      service = {"/v1/chat/completions", kOpenAiChatModel, "OpenAI", kOpenAiChatReasoningEffort};
      base = endpoints.openai;
      break;
    case settings::ApiProvider::Groq:
      service = {"/openai/v1/chat/completions", kGroqChatModel, "Groq", {}};
      base = endpoints.groq;
      break;
    case settings::ApiProvider::HuggingFace:
      service = {"/v1/chat/completions", {}, "Hugging Face", {}};
      base = endpoints.hugging_face;
      break;
    // Custom has already returned above, so Gemini arrives here. A provider added without a case
    // of its own would be sent to Gemini too.
    default:
      return reprocess_with_gemini(client, endpoints, key, text, effective_language,
                                   settings.dictionary, stop);
  }
  const std::string location = base + std::string(service.path);
  // Filled by position, so the order must follow the fields of ChatModelCall. Several neighbours
  // are plain texts, and swapping two of them would still compile.
  ChatModelCall call{location,
                     key,
                     service.model,
                     text,
                     {},
                     effective_language,
                     settings.dictionary,
                     service.label,
                     service.reasoning_effort};
  if (provider == settings::ApiProvider::HuggingFace) {
    // The same models in the same order as a dictation's clean-up.
    auto answer = detail::ask_hugging_face_chat_models(client, call, kLeftAsItWas, stop);
    if (!answer) return util::fail(answer.error());
    return std::move(answer->text);
  }
  auto answer = post_process_with_chat_model(client, call, stop);
  // A cancelled call is not logged. The warning changes nothing for the caller, who gets the same
  // error either way.
  if (!answer && !stop.stop_requested() && is_retired_model_error(answer.error())) {
    // Not a passing failure: every re-processing fails until the model table names a newer model.
    diagnostics::log_warn(detail::kLogCategory,
                          retired_model_warning(service.label, "chat model", service.model,
                                                kLeftAsItWas, answer.error()));
  }
  return answer;
}

}  // namespace kelo::engines
