#include "engines/cloud/chat_model.h"

#include "engines/cloud/prompts.h"
#include "engines/cloud/whisper_api.h"
#include "net/http_status.h"
#include "util/text_util.h"

namespace kelo::engines {

ChatCompletionRequest build_chat_completion_request(std::string_view model,
                                                    std::string_view transcript,
                                                    std::string_view selected_text,
                                                    std::string_view language,
                                                    std::string_view dictionary) {
  ChatCompletionRequest request;
  request.model = std::string(model);
  request.messages.push_back(
      {"system", build_llm_system_prompt(language, dictionary, !util::is_blank(selected_text))});
  request.messages.push_back({"user", build_chat_user_message(transcript, selected_text)});
  return request;
}

util::Result<std::string> post_process_with_chat_model(const net::HttpClient& client,
                                                       const ChatModelCall& call,
                                                       std::stop_token stop) {
  const std::string label(call.label);
  net::HttpRequest request;
  request.url = std::string(call.location);
  request.headers.push_back(net::secret_header("Authorization", "Bearer ", call.api_key));
  request.body = std::make_shared<const std::string>(to_json(build_chat_completion_request(
      call.model, call.transcript, call.selected_text, call.language, call.dictionary)));
  request.body_content_type = "application/json";

  auto sent = client.send(request, stop);
  if (!sent) return util::fail(label + " Chat Completion API request failed: " + sent.error());
  const net::HttpResponse& response = sent.value();
  if (!response.is_success()) {
    return util::fail(label + " Chat Completions API returned status code " +
                      net::status_text(response.status) +
                      ". Response body: " + response_body_or_placeholder(response, call.api_key));
  }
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

namespace {

bool is_bad_request_saying(std::string_view error, std::string_view words) {
  const auto status = net::parse_status_code_from_error(error);
  return status && *status == 400 && error.find(words) != std::string_view::npos;
}

}  // namespace

bool is_model_decommissioned_error(std::string_view error) {
  return is_bad_request_saying(error, "\"model_decommissioned\"");
}

bool is_model_unsupported_by_providers_error(std::string_view error) {
  return is_bad_request_saying(error, "is not supported by any provider you have enabled");
}

std::string decommissioned_model_warning(std::string_view label, std::string_view model,
                                         std::string_view consequence, std::string_view error) {
  std::string line(label);
  line += " chat model '";
  line += model;
  line += "' has been decommissioned by the service; ";
  line += consequence;
  line += ": ";
  line += error;
  return line;
}

}  // namespace kelo::engines
