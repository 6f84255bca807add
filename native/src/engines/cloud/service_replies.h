// What the cloud services answer, as Kelo quotes and reads it: reply bodies and refusal reasons
// put into error texts (the key that was sent scrubbed out, then cut to a few KiB), and the
// answers that mean more than a passing failure (a retired model, a model no provider serves).
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace kelo::engines {

// A text from a service for an error text or the log: every spelling of `sent_key` replaced by
// "***" (some services quote the request's authorization), then at most the first few KiB, cut on
// a code-point boundary and marked as cut.
std::string quote_service_text(std::string text, std::string_view sent_key);

// The {body} of "... returned status code {status}. Response body: {body}": the reply's text
// quoted as above, or "<failed to read response body>".
std::string response_body_or_placeholder(const net::HttpResponse& response,
                                         std::string_view sent_key);

// A 2xx Gemini reply without text: "Gemini model '{model}' returned no text: {reason}", the
// reason quoted as above (a block or finish reason the service names, already decoded from its
// JSON, so it may hold the key in the clear).
std::string gemini_no_text_error(std::string_view model, std::string reason,
                                 std::string_view sent_key);

// Read from an error text that carries the status and the body (the "... returned status code"
// texts of the services):
// the model was retired: OpenAI and Groq answer a model they no longer serve with a 404
// "model_not_found" ("The model `x` has been deprecated" or "does not exist or you do not have
// access to it"); Groq answered with a 400 "model_decommissioned" before.
bool is_retired_model_error(std::string_view error);
// the Hugging Face router serves the model through no provider the account has enabled: a 400
// "The requested model '...' is not supported by any provider you have enabled".
bool is_model_unsupported_by_providers_error(std::string_view error);

// The WARN line of a retired model: "{label} {kind} '{model}' has been decommissioned by the
// service; {consequence}: {error}" for the 400, and "... has been retired by the service or is not
// open to this key; ..." for the 404, which means either. `kind` is "chat model" or "transcription
// model".
std::string retired_model_warning(std::string_view label, std::string_view kind,
                                  std::string_view model, std::string_view consequence,
                                  std::string_view error);

}  // namespace kelo::engines
