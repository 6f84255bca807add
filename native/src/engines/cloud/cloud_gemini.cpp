// Gemini: the audio inline in one generateContent request with the instructions, tried on each
// model in order until one gives a text.
#include <cstdint>

#include "diagnostics/logger.h"
#include "engines/cloud/cloud_providers.h"
#include "engines/cloud/cloud_wire.h"
#include "engines/cloud/prompts.h"
#include "engines/cloud/service_replies.h"
#include "net/http_status.h"

namespace kelo::engines {

// Encodes whole groups of three bytes into four characters, then a tail of one or two bytes on its
// own. Empty input gives an empty string.
std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3;
  // Rounds up to whole groups and fills them with '=', so the tail code only overwrites the
  // characters it has. Four bytes give (4 + 2) / 3 * 4 = 8 characters, of which the last two stay
  // '='.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    // "Man" packs to 0x4D616E, whose four 6-bit slices 19, 22, 5 and 46 give "TWFu". The top slice
    // needs no mask because v holds only 24 bits.
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest != 0) {
    // The loop has left in at the first byte of the tail; the missing bytes count as zero. A lone
    // "M" gives 0x4D0000, slices 19 and 16, so "TQ==".
    const std::uint32_t v =
        std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::string build_gemini_request_body(std::string_view wav, const CloudTranscriptionRequest& r) {
  GeminiRequest request;
  GeminiContent content;
  content.parts.push_back({GeminiInlineData{"audio/wav", encode_base64(wav)}, std::nullopt});
  content.parts.push_back({std::nullopt, build_gemini_prompt(r.language, r.dictionary,
                                                             r.selected_text, r.post_process)});
  request.contents.push_back(std::move(content));
  return to_json(request);
}

namespace detail {

// Walks the models until one yields text. A transport failure, an unreadable reply, a reply
// without text and most error statuses move on to the next model; a stop or a refusal of the
// request itself ends the walk.
util::Result<std::string> transcribe_gemini(const CloudCall& call) {
  // One body for every model.
  const auto body =
      std::make_shared<const std::string>(build_gemini_request_body(*call.wav, call.request));
  std::string last_error;
  for (const std::string_view model_view : kGeminiModels) {
    const std::string model(model_view);
    diagnostics::log_info(kLogCategory,
                          "Calling Gemini generateContent with model '" + model + "'...");
    net::HttpRequest request;
    request.url = call.endpoints.gemini + "/v1beta/models/" + model + ":generateContent";
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back(net::secret_header("x-goog-api-key", "", call.request.api_key));
    request.body = body;

    auto sent = call.client.send(request, call.stop);
    // Tested before the result of the send, so a cancelled call is not logged as a model failure
    // and starts no further request. A reply that arrived all the same is dropped.
    if (call.stop.stop_requested()) return abandoned();
    if (!sent) {
      last_error = "Gemini API request failed for '" + model + "': " + sent.error();
      diagnostics::log_warn(kLogCategory, last_error);
      continue;
    }
    const net::HttpResponse& response = sent.value();
    if (response.is_success()) {
      // Puts a body error into the same Result type as a parse error, so both take the one failure
      // path below.
      auto parsed = response.body_error
                        ? util::Result<GeminiResponse>(util::fail(*response.body_error))
                        : parse_gemini_response(response.body);
      if (!parsed) {
        last_error =
            "Failed to parse Gemini API JSON response for '" + model + "': " + parsed.error();
        diagnostics::log_warn(kLogCategory, last_error);
        continue;
      }
      auto text = gemini_reply_text(std::move(parsed.value()));
      if (!text) {
        // A blocked prompt or a candidate cut short: its cause is this model's error.
        last_error = gemini_no_text_error(model, text.error(), call.request.api_key);
        diagnostics::log_warn(kLogCategory, last_error);
        continue;
      }
      diagnostics::log_info(kLogCategory,
                            "Gemini transcription/editing succeeded with model '" + model + "'");
      return std::move(text.value());
    }
    const std::string status = net::status_text(response.status);
    const std::string response_body = response_body_or_placeholder(response, call.request.api_key);
    const std::string message =
        "Gemini API model '" + model + "' returned " + status + ": " + response_body;
    diagnostics::log_warn(kLogCategory, message);
    // The key and the body are the same for each model, so these refusals would repeat. Another
    // status, such as 404 or 503, is kept in last_error and the next model is tried.
    if (response.status == 400 || response.status == 401 || response.status == 403) {
      return util::fail("Gemini request rejected with " + status +
                        "; skipping remaining models: " + response_body);
    }
    last_error = message;
  }
  // Only the last model's error reaches the caller; the earlier ones are found in the log.
  return util::fail("All Gemini models failed: " + last_error);
}

}  // namespace detail
}  // namespace kelo::engines
