// Hugging Face: the raw WAV to the inference router, then, for selected text, the chat models in
// order.
#include "diagnostics/logger.h"
#include "engines/cloud/chat_model.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/service_replies.h"
#include "net/http_status.h"
#include "util/text_util.h"
#include "util/utf8.h"

namespace kelo::engines::detail {
namespace {

// The body is the WAV itself and not a form, so the language and the dictionary have no place in
// this request; they only reach the chat models later.
util::Result<std::string> request_transcript(const CloudCall& call) {
  net::HttpRequest request;
  request.url = call.endpoints.hugging_face + "/hf-inference/models/" +
                std::string(kHuggingFaceTranscriptionModel);
  request.headers.push_back(net::secret_header("Authorization", "Bearer ", call.request.api_key));
  request.headers.push_back({"Content-Type", "audio/wav"});
  request.headers.push_back({"x-wait-for-model", "true"});
  // Shares the caller's buffer, so the audio is not copied.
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

// Runs up to two requests. The transcript is the final result unless post-processing is on and
// there is selected text; in that case it becomes the instruction for the chat models, and their
// answer is the result.
util::Result<std::string> transcribe_hugging_face(const CloudCall& call) {
  const auto& r = call.request;
  auto transcript = request_transcript(call);
  if (!transcript) return transcript;
  if (!r.post_process || util::is_blank(r.selected_text)) return transcript;
  // Sits between the two requests so that a call cancelled during the transcription does not start
  // the chat walk.
  if (call.stop.stop_requested()) return abandoned();

  // Logs lengths only, not the user's words. They are counted in code points, so "é" counts as 1
  // though it takes two bytes.
  diagnostics::log_info(
      kLogCategory, "Executing Hugging Face context editing for selected text (" +
                        std::to_string(util::count_code_points(r.selected_text)) +
                        " chars, prompt: " + std::to_string(util::count_code_points(*transcript)) +
                        " chars)...");
  // Kept in a named string because ChatModelCall holds only views: the text must outlive the whole
  // walk over the models.
  const std::string location = call.endpoints.hugging_face + "/v1/chat/completions";
  auto answer = ask_hugging_face_chat_models(call.client,
                                             {location,
                                              r.api_key,
                                              {},
                                              *transcript,
                                              r.selected_text,
                                              r.language,
                                              r.dictionary,
                                              "Hugging Face"},
                                             "the selected text is left as it was", call.stop);
  if (!answer) {
    // A stop also surfaces as a failed answer, so it is ruled out before the error is reported as
    // a failed edit.
    if (call.stop.stop_requested()) return abandoned();
    return selected_text_edit_failed(answer.error());
  }
  diagnostics::log_info(kLogCategory, "Hugging Face context editing succeeded with model '" +
                                          std::string(answer->model) + "'");
  return std::move(answer->text);
}

// Takes the call by value, so setting the model on each turn leaves the caller's copy alone. The
// model in the answer is a view into the constant table and stays valid after the return.
util::Result<HuggingFaceChatAnswer> ask_hugging_face_chat_models(const net::HttpClient& client,
                                                                 ChatModelCall call,
                                                                 std::string_view consequence,
                                                                 std::stop_token stop) {
  std::string last_error;
  const std::size_t count = std::size(kHuggingFaceChatModels);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view model = kHuggingFaceChatModels[i];
    call.model = model;
    auto answer = post_process_with_chat_model(client, call, stop);
    // The first success wins, even when its text is empty: extract_chat_completion_text accepts
    // any content that is present.
    if (answer) return HuggingFaceChatAnswer{std::move(answer.value()), model};
    // After a stop the error goes back without a warning, since it says nothing about the model;
    // transcribe_hugging_face then turns it into abandoned().
    if (stop.stop_requested()) return util::fail(answer.error());
    const bool retired = is_retired_model_error(answer.error());
    // The consequence is named only when no model is left. With six models, i = 4 still says that
    // the next one is tried, while i = 5 gives the caller's wording.
    diagnostics::log_warn(
        kLogCategory,
        retired ? retired_model_warning("Hugging Face", "chat model", model,
                                        i + 1 < count ? "trying the next model" : consequence,
                                        answer.error())
                : "Hugging Face model '" + std::string(model) + "' failed: " + answer.error());
    // A model the router serves through none of the account's providers, or one it retired, says
    // nothing about the next one; any other refusal (a bad key, a bad request) would be the same
    // for every model.
    const auto status = net::parse_status_code_from_error(answer.error());
    // A 401 for a bad key ends the walk here, while a 400 recognised as a retired model goes on.
    // An error with no status code in it, such as a failed connection, also goes on to the next
    // model.
    if (status && (*status == 400 || *status == 401 || *status == 403) && !retired &&
        !is_model_unsupported_by_providers_error(answer.error())) {
      return util::fail(answer.error());
    }
    last_error = answer.error();
  }
  diagnostics::log_warn(kLogCategory, "Hugging Face all LLM models failed: " + last_error);
  return util::fail(last_error);
}

}  // namespace kelo::engines::detail
