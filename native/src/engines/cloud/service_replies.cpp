/*
 * Turns service replies into error and log texts, and recognises certain failures from such texts.
 * Quoted replies pass through quote_service_text, which removes the sent key. The classifiers work
 * on the finished error string, so they depend on the status code and the service's own words
 * still being in it.
 */
#include "engines/cloud/service_replies.h"

#include "net/http_status.h"
#include "util/secret.h"
#include "util/text_util.h"

namespace kelo::engines {
namespace {

// Both must match, so a 404 without the expected words does not count. An error with no status
// code in it gives false.
bool status_and_words(std::string_view error, std::uint16_t status, std::string_view words) {
  const auto found = net::parse_status_code_from_error(error);
  return found && *found == status && error.find(words) != std::string_view::npos;
}

bool is_decommissioned_answer(std::string_view error) {
  return status_and_words(error, 400, "\"model_decommissioned\"");
}

}  // namespace

std::string quote_service_text(std::string text, std::string_view sent_key) {
  // Scrubbed whole before the cut, so a key across the cut leaves no piece of itself behind.
  return util::quote_outside_text(util::scrub_secret(std::move(text), sent_key));
}

std::string response_body_or_placeholder(const net::HttpResponse& response,
                                         std::string_view sent_key) {
  auto text = response.text();
  // The placeholder lets the caller still report the status when the body cannot be read.
  if (!text) return "<failed to read response body>";
  return quote_service_text(std::move(text.value()), sent_key);
}

std::string gemini_no_text_error(std::string_view model, std::string reason,
                                 std::string_view sent_key) {
  return "Gemini model '" + std::string(model) +
         "' returned no text: " + quote_service_text(std::move(reason), sent_key);
}

// Two forms count: status 400 with "model_decommissioned" and status 404 with "model_not_found",
// quotes included.
bool is_retired_model_error(std::string_view error) {
  return is_decommissioned_answer(error) || status_and_words(error, 404, "\"model_not_found\"");
}

bool is_model_unsupported_by_providers_error(std::string_view error) {
  return status_and_words(error, 400, "is not supported by any provider you have enabled");
}

std::string retired_model_warning(std::string_view label, std::string_view kind,
                                  std::string_view model, std::string_view consequence,
                                  std::string_view error) {
  std::string line(label);
  line += ' ';
  line += kind;
  line += " '";
  line += model;
  // A 404 does not tell a retired model from one closed to this key, so its wording names both.
  // `error` is appended unchanged.
  line += is_decommissioned_answer(error)
              ? "' has been decommissioned by the service; "
              : "' has been retired by the service or is not open to this key; ";
  line += consequence;
  line += ": ";
  line += error;
  return line;
}

}  // namespace kelo::engines
