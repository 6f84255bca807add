/*
 * Sends one chat clean-up request and narrows its reply in stages: transport error, HTTP status,
 * body error, JSON parse, then the text of the choices. A failed stage returns at once with a
 * message carrying the call's label, so a later stage can rely on the earlier ones having passed.
 */
#include "engines/cloud/chat_model.h"

#include "engines/cloud/prompts.h"
#include "engines/cloud/service_replies.h"
#include "net/http_status.h"
#include "util/text_util.h"

namespace kelo::engines {

ChatCompletionRequest build_chat_completion_request(const ChatModelCall& call) {
  ChatCompletionRequest request;
  request.model = std::string(call.model);
  request.messages.push_back(
      {"system", build_llm_system_prompt(call.language, call.dictionary,
                                         !util::is_blank(call.selected_text))});
  request.messages.push_back(
      {"user", build_chat_user_message(call.transcript, call.selected_text)});
  // An empty effort leaves the optional unset, and to_json then omits the field altogether instead
  // of sending an empty value.
  if (!call.reasoning_effort.empty()) request.reasoning_effort = std::string(call.reasoning_effort);
  return request;
}

util::Result<std::string> post_process_with_chat_model(const net::HttpClient& client,
                                                       const ChatModelCall& call,
                                                       std::stop_token stop) {
  const std::string label(call.label);
  net::HttpRequest request;
  request.url = std::string(call.location);
  request.headers.push_back(net::secret_header("Authorization", "Bearer ", call.api_key));
  request.body = std::make_shared<const std::string>(to_json(build_chat_completion_request(call)));
  request.body_content_type = "application/json";

  auto sent = client.send(request, stop);
  if (!sent) return util::fail(label + " Chat Completion API request failed: " + sent.error());
  const net::HttpResponse& response = sent.value();
  if (!response.is_success()) {
    // The status has to stay in the message: ask_hugging_face_chat_models reads the code back out
    // of this string to decide whether to try another model.
    return util::fail(label + " Chat Completions API returned status code " +
                      net::status_text(response.status) +
                      ". Response body: " + response_body_or_placeholder(response, call.api_key));
  }
  // Even a success status can come with a body error, so it is tested before the parse and its own
  // cause is reported.
  if (response.body_error) {
    return util::fail("Failed to parse " + label +
                      " Chat Completion JSON response: " + *response.body_error);
  }
  auto parsed = parse_chat_completion_response(response.body);
  if (!parsed) {
    return util::fail("Failed to parse " + label +
                      " Chat Completion JSON response: " + parsed.error());
  }
  return extract_chat_completion_text(std::move(parsed.value().choices), call.label);
}

}  // namespace kelo::engines
