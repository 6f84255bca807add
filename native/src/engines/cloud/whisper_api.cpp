/*
 * Builds a multipart form from the call's fields, sends it with a bearer header and pulls the
 * transcript out of the JSON answer. Optional fields are left out rather than sent empty. Failures
 * are told apart by stage: preparing the file part, transport, a status outside success, an
 * unreadable body, then JSON that does not parse. Each stage returns at once, so the parser sees
 * only the body of a successful reply that was read without error.
 */
#include "engines/cloud/whisper_api.h"

#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/prompts.h"
#include "engines/cloud/service_replies.h"
#include "net/http_status.h"
#include "util/text_util.h"

namespace kelo::engines {

util::Result<std::string> transcribe_with_whisper_api(const net::HttpClient& client,
                                                      std::shared_ptr<const std::string> wav_bytes,
                                                      const WhisperApiCall& call,
                                                      std::stop_token stop) {
  const std::string label(call.label);
  auto file = net::MultipartPart::file("file", std::move(wav_bytes), "audio.wav", "audio/wav");
  if (!file) return util::fail("Failed to prepare audio multipart part: " + file.error());

  net::HttpRequest request;
  request.url = std::string(call.location);
  request.headers.push_back(net::secret_header("Authorization", "Bearer ", call.api_key));
  request.form.push_back(std::move(file.value()));
  request.form.push_back(net::MultipartPart::text("model", std::string(call.model)));
  if (const auto code = known_language_code(call.language)) {
    request.form.push_back(
        net::MultipartPart::text(std::string(call.language_field), std::string(*code)));
  }
  if (const auto terms = util::trim_white_space(call.dictionary); !terms.empty()) {
    request.form.push_back(net::MultipartPart::text("prompt", std::string(terms)));
  }

  auto sent = client.send(request, stop);
  if (!sent) return util::fail(label + " Whisper API request failed: " + sent.error());
  const net::HttpResponse& response = sent.value();
  if (!response.is_success()) {
    // The number follows the word "code", which is one way states_status in
    // error_classification.cpp recognises a 401 or 403, so rewording this text can change the
    // message the user sees.
    return util::fail(label + " Whisper API returned status code " +
                      net::status_text(response.status) +
                      ". Response body: " + response_body_or_placeholder(response, call.api_key));
  }
  if (response.body_error) {
    return util::fail("Failed to parse " + label +
                      " Whisper JSON response: " + *response.body_error);
  }
  auto parsed = parse_whisper_response(response.body);
  if (!parsed)
    return util::fail("Failed to parse " + label + " Whisper JSON response: " + parsed.error());
  return std::move(parsed.value().text);
}

}  // namespace kelo::engines
