// Hugging Face: the raw WAV to the inference router, then, for selected text, the chat models in
// order.
#include "diagnostics/logger.h"
#include "engines/cloud/chat_model.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/whisper_api.h"
#include "net/http_status.h"
#include "util/text_util.h"
#include "util/utf8.h"

namespace kelo::engines::detail {
namespace {

util::Result<std::string> request_transcript(const CloudCall& call) {
  net::HttpRequest request;
  request.url = call.endpoints.hugging_face + "/hf-inference/models/" +
                std::string(kHuggingFaceTranscriptionModel);
  request.headers.push_back(net::secret_header("Authorization", "Bearer ", call.request.api_key));
  request.headers.push_back({"Content-Type", "audio/wav"});
  request.headers.push_back({"x-wait-for-model", "true"});
  request.body = call.wav;

  auto sent = call.client.send(request, call.stop);
  if (!sent) return util::fail("Hugging Face API request failed: " + sent.error());
  const net::HttpResponse& response = sent.value();
  if (!response.is_success()) {
    return util::fail(
        "Hugging Face API returned status code " + net::status_text(response.status) +
        ". Response body: " + response_body_or_placeholder(response, call.request.api_key));
  }
  if (response.body_error) {
    return util::fail("Failed to parse Hugging Face JSON response: " + *response.body_error);
  }
  auto parsed = parse_hugging_face_response(response.body);
  if (!parsed) return util::fail("Failed to parse Hugging Face JSON response: " + parsed.error());
  return std::move(parsed.value().text);
}

}  // namespace

util::Result<std::string> transcribe_hugging_face(const CloudCall& call) {
  const auto& r = call.request;
  auto transcript = request_transcript(call);
  if (!transcript) return transcript;
  if (!r.post_process || util::is_blank(r.selected_text)) return transcript;
  if (call.stop.stop_requested()) return abandoned();

  diagnostics::log_info(
      kLogCategory, "Executing Hugging Face context editing for selected text (" +
                        std::to_string(util::count_code_points(r.selected_text)) +
                        " chars, prompt: " + std::to_string(util::count_code_points(*transcript)) +
                        " chars)...");
  const std::string location = call.endpoints.hugging_face + "/v1/chat/completions";
  std::string last_error;
  for (const std::string_view model : kHuggingFaceChatModels) {
    auto cleaned =
        post_process_with_chat_model(call.client,
                                     {location, r.api_key, model, *transcript, r.selected_text,
                                      r.language, r.dictionary, "Hugging Face"},
                                     call.stop);
    if (cleaned) {
      diagnostics::log_info(kLogCategory, "Hugging Face context editing succeeded with model '" +
                                              std::string(model) + "'");
      return cleaned;
    }
    if (call.stop.stop_requested()) return abandoned();
    const bool retired = is_model_decommissioned_error(cleaned.error());
    diagnostics::log_warn(
        kLogCategory,
        retired ? decommissioned_model_warning(
                      "Hugging Face", model, "the selected text is left as it was", cleaned.error())
                : "Hugging Face model '" + std::string(model) + "' failed: " + cleaned.error());
    // A model the router serves through none of the account's providers says nothing about the
    // next one; any other refusal (a bad key, a bad request) would be the same for every model.
    const auto status = net::parse_status_code_from_error(cleaned.error());
    if (status && (*status == 400 || *status == 401 || *status == 403) &&
        !is_model_unsupported_by_providers_error(cleaned.error())) {
      return selected_text_edit_failed(cleaned.error());
    }
    last_error = cleaned.error();
  }
  diagnostics::log_warn(kLogCategory, "Hugging Face all LLM models failed: " + last_error);
  return selected_text_edit_failed(last_error);
}

}  // namespace kelo::engines::detail
