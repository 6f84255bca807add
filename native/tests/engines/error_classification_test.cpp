/*
 * Checks the functions that turn a raw error text into something to act on: a short message for
 * the user, a flag for an unreachable service, and a category for a local engine that did not
 * start. They work on the text alone, so the tests need no server and feed in literal strings in
 * the wording of clients, libcurl and the C library. The large tables run each text through both
 * the message and the flag, since neither can be derived from the other. Many rows match several
 * rules at once and so pin which rule wins; keep that in mind when reordering the rules.
 */
#include "engines/error_classification.h"

#include <gtest/gtest.h>

using namespace kelo;

namespace {
// Repeats a whole unit, not a byte, so that a multi-byte letter can be used to test lengths: 41
// times "ж" is 41 code points but 82 bytes in UTF-8.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}
}  // namespace

// One table for the whole rule set, from specific causes down to the fall-back that shows the text
// itself. A new rule has to leave these rows unchanged, because a keyword such as "timeout",
// "proxy" or "invalid" turns up in texts whose real cause is something else.
TEST(ErrorClassification, MessagesAndFallBack) {
  // 10061 is the Windows code for a refused connection; the Linux code is 111. Both forms must
  // lead to the same message.
  const std::string refused = "error sending request: connection refused (os error 10061)";
  // The HTTP client's own wording of a refused loopback connection.
  const std::string curl_refused =
      "error sending request for url (http://127.0.0.1:9/inference): connect: libcurl error: "
      "Couldn't connect to server (Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't "
      "connect to server); Connection refused (os error 111)";
  // Unmatched texts of up to 40 code points pass unchanged. Longer ones keep at most 37 and gain
  // "...", so 41 times "x" becomes 37 plus the dots, 40 in all. If there is a blank within those
  // 37, the cut moves back to it: "Provider said something went wrong with the upload" would break
  // inside "with", so it ends after "wrong".
  struct Case {
    // Where several rules match, the more telling cause wins. "403 Forbidden: api key blocked" is
    // a key problem, not a blocked address. A refusal reported through a proxy is a proxy problem,
    // while a refusal from the Whisper or Parakeet server is a refused connection and not a
    // general client failure. A missing program or model file is named even when the text also
    // says that the server failed to start.
    std::string error;
    // Some messages are fixed and some carry a piece of the error: the seconds of a session
    // deadline (45s gives "45 s"), the number of an HTTP status, or the detail behind "No network:
    // ". An operating system code is enough for a refusal in another language: the German text
    // with os error 111 is recognised, whereas the one with os error 110 is shown as it stands and
    // still counts as unreachable.
    std::string message;
    // Not a function of the message. "403 Forbidden" and "403 invalid region" show the same text,
    // yet just the first counts as unreachable; a failed spoken edit counts when it timed out but
    // not on status 500. A rate limit keeps the flag false even beside the word "timeout",
    // although the message then speaks of the network.
    bool unreachable;
  } cases[] = {
      {"", "", false},
      // No key at all says so and where to add one.
      {"Please enter your API key in settings", "No API key. Add one in Settings → Speech", false},
      // The session's deadline: the service took the request and never answered.
      {"Cloud transcription timed out after 45s", "The service did not answer within 45 s", true},
      {"Cloud transcription timed out after 3s", "The service did not answer within 3 s", true},
      // A failed spoken edit of selected text: one fixed text, whatever its cause.
      {"Failed to apply the spoken edit to the selected text: OpenAI Chat Completions API "
       "returned status code 500 Internal Server Error",
       "Could not edit the selected text", false},
      {"Failed to apply the spoken edit to the selected text: error sending request for url "
       "(https://api.openai.com/v1/chat/completions): operation timed out",
       "Could not edit the selected text", true},
      {"Rate limit exceeded: timeout", "No network: Rate limit exceeded: timeout", false},
      {"403 Forbidden: api key blocked", "Invalid API key in settings", false},
      {"403 Forbidden",
       "Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or "
       "switch server",
       true},
      {"403 invalid region",
       "Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN "
       "for Groq/OpenAI or switch server",
       false},
      {"429 Too Many Requests", "API rate limit reached", false},
      // A refused connection: the server is not running, the network is fine.
      {refused, "Server refused the connection", true},
      {"USER LOCATION IS NOT SUPPORTED",
       "Gemini is unavailable in your region. Enable global VPN or choose Groq", true},
      {"FAILED_PRECONDITION",
       "Gemini is unavailable in your region. Enable global VPN or choose Groq", true},
      {"HTTP 401 Unauthorized", "Invalid API key in settings", false},
      {"PERMISSION_DENIED", "Invalid API key in settings", false},
      {"invalid certificate chain", "Connection error via VPN/Proxy", true},
      {"SSL handshake failed", "Connection error via VPN/Proxy", true},
      {"Model file missing or incomplete at: \"/m/ggml-base.bin\". Please download it first.",
       "Local model not downloaded", false},
      {"Parakeet model file 'encoder.onnx' is missing. Please redownload the model.",
       "Local model not downloaded", false},
      {"file not found: /x/model.bin", "Local model not downloaded", false},
      {"config path not found", "Local model not downloaded", false},
      {"sherpa server crashed", "Local Parakeet client failure", false},
      {"Whisper sidecar exited with error (code 3, path \"/x\"): boom",
       "Local Whisper client failure", false},
      {"You exceeded your current quota", "API key balance exhausted", false},
      {"Insufficient Balance", "API key balance exhausted", false},
      {"request timeout", "No network: request timeout", true},
      {"Timeout: rate limit", "No network: Timeout: rate limit", false},
      {"connection reset by peer", "No network: connection reset by peer", true},
      {"dns error: lookup failed", "No network: dns error: lookup failed", true},
      {repeat("x", 40), repeat("x", 40), false},
      {repeat("x", 41), repeat("x", 37) + "...", false},
      {repeat("ж", 41), repeat("ж", 37) + "...", false},
      // The Linux forms, as libcurl and the C library word them.
      {curl_refused, "Server refused the connection", true},
      {"Custom Whisper API request failed: " + curl_refused, "Server refused the connection", true},
      {"Whisper server request failed: " + curl_refused, "Server refused the connection", true},
      {"Parakeet server connection timeout: connect: Connection refused (os error 111)",
       "Server refused the connection", true},
      // Through a proxy the proxy is the cause.
      {"proxy connection error: Connection refused (os error 111)",
       "Connection error via VPN/Proxy", true},
      // A missing engine program or model says which.
      {"Parakeet server is not running and failed to start: Failed to find sidecar file "
       "'sherpa-onnx-offline-websocket-server' or alternatives in candidates.",
       "Parakeet server program is missing", false},
      {"GPU start failed (cuda sidecar failed readiness: timed out); CPU sidecar is unavailable: "
       "Failed to find sidecar file 'sherpa-onnx-offline-websocket-server' or alternatives in "
       "candidates.",
       "Parakeet server program is missing", true},
      {"Could not find sidecar executable in resource dir (\"/opt/kelo\") or the folder of the "
       "Kelo executable.",
       "Whisper program is missing", false},
      {"Parakeet server is not running and failed to start: Parakeet model file "
       "'/d/models/parakeet-v3/encoder.onnx' is missing. Please redownload the model.",
       "Local model not downloaded", false},
      // A model file placed by hand that is not the pinned one.
      {"Parakeet server is not running and failed to start: encoder.onnx "
       "(/d/models/parakeet-v3/encoder.onnx) failed SHA-256 integrity (expected a, got b). "
       "Re-download the model in settings.",
       "Local model not downloaded", false},
      {"OpenAI request failed: Couldn't connect to server",
       "No network: OpenAI request failed: Couldn't connect to server", true},
      {"Could not resolve host: api.example", "No network: Could not resolve host: api.example",
       true},
      {"Couldn't resolve host name", "No network: Couldn't resolve host name", true},
      {"send: No route to host (os error 113)", "No network: send: No route to host (os error 113)",
       true},
      {"connect: Network is unreachable (os error 101)",
       "No network: connect: Network is unreachable (os error 101)", true},
      {"getaddrinfo: Temporary failure in name resolution",
       "No network: getaddrinfo: Temporary failure in name resolution", true},
      {"getaddrinfo: Name or service not known",
       "No network: getaddrinfo: Name or service not known", true},
      {"Verbindungsaufbau abgelehnt (os error 111)", "Server refused the connection", true},
      {"Zeitüberschreitung (os error 110)", "Zeitüberschreitung (os error 110)", true},
      {"error sending request: Connection refused (os error 111)", "Server refused the connection",
       true},
      // Kelo's own refusals name themselves, whatever server or URL they quote.
      {"Recording is too long for the local Parakeet server: 1200.001 s, while it accepts at "
       "most 1200 s (20 min)",
       "Recording too long for local Parakeet", false},
      {"Parakeet server request failed: Recording is too long for the local Parakeet server: "
       "75.500 s, while it accepts at most 60 s (1 min)",
       "Recording too long for local Parakeet", false},
      {"OpenAI request failed: error reading response body from url "
       "(https://api.openai.com/v1/audio/transcriptions): Response body exceeds 8 MiB",
       "Server reply too large", false},
      {"Custom Whisper API request failed: error sending request for url "
       "(https://proxy.example/ssl/v1/audio/transcriptions): Response body exceeds 8 MiB",
       "Server reply too large", false},
      // A local engine's time-out is the engine's, not the network's.
      {"Parakeet transcription timed out for 160000 samples", "Local engine did not answer in time",
       true},
      {"Whisper server timed out waiting for HTTP port 4123", "Local engine did not answer in time",
       true},
      {"Whisper server request failed: error sending request for url "
       "(http://127.0.0.1:4123/inference): operation timed out",
       "Local engine did not answer in time", true},
      {"Whisper sidecar timed out after 300 seconds and was terminated",
       "Local engine did not answer in time", true},
      {"Whisper server exited early with status 1", "Local Whisper client failure", false},
      // Any other error answer names its status, never the service's English.
      {"Custom Whisper API returned status code 404 Not Found. Response body: <html>nope</html>",
       "Server error (HTTP 404)", false},
      {"OpenAI Whisper API returned status code 500 Internal Server Error. Response body: {}",
       "Server error (HTTP 500)", false},
      // An unmatched text is cut at its last blank within 37 code points, never inside a word.
      {"Provider said something went wrong with the upload",
       "Provider said something went wrong...", false},
      {"Сервер ответил странной ошибкой загрузки файла", "Сервер ответил странной ошибкой...",
       false},
      {"Operation timed out after 20001 milliseconds with 0 bytes received",
       "No network: Operation timed out after 20001 milliseconds wi...", true},
  };
  // Non-fatal expectations let the remaining rows run after a mismatch, and the streamed error
  // text tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(engines::describe_transcription_error(c.error), c.message) << c.error;
    EXPECT_EQ(engines::is_cloud_unreachable_error(c.error), c.unreachable) << c.error;
  }
}

// A status code counts only where the text states a status: the addresses, ports, durations and
// sizes that error texts quote never name a key or an access problem.
TEST(ErrorClassification, StatusCodesOnlyWhereTheTextStatesThem) {
  // Builds the long refusal text with the port in two places, inside the quoted URL and again in
  // libcurl's own words. Port 4010 therefore puts "401" into the text twice, and dropping just the
  // URL before the search for a status would not be enough.
  const auto curl_refused_at = [](const std::string& url, int port) {
    return "Custom Whisper API request failed: error sending request for url (" + url +
           "): connect: libcurl error: Couldn't connect to server (Failed to connect to 127.0.0.1 "
           "port " +
           std::to_string(port) +
           " after 0 ms: Couldn't connect to server); Connection refused (os error 111)";
  };
  // What a true 401 must give, and what a row that merely contains those digits must not.
  const std::string key = "Invalid API key in settings";
  const std::string forbidden =
      "Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or "
      "switch server";
  const std::string refused = "Server refused the connection";
  // The rows come in two groups. In the first the digits sit in a port, a path, a duration or a
  // byte count and must be ignored. In the second a status is really stated, after words such as
  // "status code", "rejected with", "HTTP/1.1", "status=" or "returned error:". The contrast is
  // narrow: "port 403" means nothing, "error code 403" is an answer from the service.
  struct Case {
    std::string error;
    // The duration row also shows the cut of network details, which may leave 47 code points
    // before the dots: "Operation timed out after 401 milliseconds with" is exactly 47 long.
    std::string message;
    bool unreachable;
  } cases[] = {
      // A refused custom or local server, whatever its address and port.
      {curl_refused_at("http://127.0.0.1:4010/v1/audio/transcriptions", 4010), refused, true},
      {curl_refused_at("http://127.0.0.1:8401/v1/audio/transcriptions", 8401), refused, true},
      {curl_refused_at("http://127.0.0.1:401/v1/audio/transcriptions", 401), refused, true},
      {curl_refused_at("http://127.0.0.1:8403/v1/audio/transcriptions", 8403), refused, true},
      {curl_refused_at("http://127.0.0.1:403/api/audio/transcriptions", 403), refused, true},
      {curl_refused_at("http://127.0.0.1:9/401/403/audio/transcriptions", 9), refused, true},
      {"Whisper server request failed: error sending request for url "
       "(http://127.0.0.1:40312/inference): connect: libcurl error: Couldn't connect to server; "
       "Connection refused (os error 111)",
       refused, true},
      {"Parakeet server request failed: Failed to connect to Parakeet WebSocket on port 40103: "
       "TCP connect failed: Connection refused (os error 111)",
       refused, true},
      {"Failed to connect to Parakeet WebSocket on port 40199: TCP connect failed: Connection "
       "refused (os error 111)",
       refused, true},
      {"Failed to connect to Parakeet WebSocket on port 403: Connection refused (os error 111)",
       refused, true},
      {"Failed to connect to 127.0.0.1:401: Connection refused", refused, true},
      // The words of a quoted address say nothing either.
      {curl_refused_at("http://127.0.0.1:9/proxy/ssl/v1/audio/transcriptions", 9), refused, true},
      // Durations and sizes that happen to hold the digits.
      {"Operation timed out after 401 milliseconds with 4030 bytes received",
       "No network: Operation timed out after 401 milliseconds with...", true},
      {"Cloud transcription timed out after 403s", "The service did not answer within 403 s", true},
      // Real 401 and 403 replies, in the words each client writes them.
      {"OpenAI Whisper API returned status code 401 Unauthorized. Response body: "
       "{\"error\":\"nope\"}",
       key, false},
      {"Groq Whisper API returned status code 401 Unauthorized. Response body: {}", key, false},
      {"Custom Whisper API returned status code 401 Unauthorized. Response body: "
       "<failed to read response body>",
       key, false},
      {"Hugging Face API returned status code 401 Unauthorized. Response body: {}", key, false},
      {"OpenAI Chat Completions API returned status code 401 Unauthorized. Response body: {}", key,
       false},
      {"Gemini request rejected with 401 Unauthorized; skipping remaining models: {}", key, false},
      {"Whisper server error (401 Unauthorized): {}", key, false},
      {"OpenAI Whisper API returned status code 403 Forbidden. Response body: {}", forbidden, true},
      {"Groq Whisper API returned status code 403 Forbidden. Response body: <html>blocked</html>",
       forbidden, true},
      {"Gemini request rejected with 403 Forbidden; skipping remaining models: {}", forbidden,
       true},
      {"Hugging Face API returned status code 403 Forbidden. Response body: {}", forbidden, true},
      // Other ways a status is stated.
      {"status: 401", key, false},
      {"HTTP/1.1 401", key, false},
      {"upstream answered status=403", forbidden, true},
      {"error code 403 from upstream", forbidden, true},
      {"The requested URL returned error: 401", key, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engines::describe_transcription_error(c.error), c.message) << c.error;
    // A refused connection misread as 401 would turn the flag from true to false. Misread as 403
    // it would stay true, because a plain 403 counts as unreachable as well, so for those rows the
    // message check above is the one that catches the mistake.
    EXPECT_EQ(engines::is_cloud_unreachable_error(c.error), c.unreachable) << c.error;
  }
}

// The detail after "No network: " has its own limit of 50 code points, and unlike the fall-back
// text it is cut without looking for a blank.
TEST(ErrorClassification, NetworkDetailLimits) {
  // "timeout " is 8 characters, and 42 more make exactly 50, the longest detail that is shown
  // whole. The word itself is what selects the network message.
  const std::string fifty = "timeout " + repeat("y", 42);
  EXPECT_EQ(engines::describe_transcription_error(fifty), "No network: " + fifty);
  // One character over the limit: 47 are kept and three dots bring the result back to 50. The sole
  // blank lies right after "timeout", so a cut at a blank would have thrown away nearly the whole
  // detail.
  const std::string fifty_one = fifty + "z";
  EXPECT_EQ(engines::describe_transcription_error(fifty_one),
            "No network: " + fifty.substr(0, 47) + "...");
  // The removals happen before the length is measured.
  EXPECT_EQ(engines::describe_transcription_error("Gemini API request failed: " + fifty),
            "No network: " + fifty);
  // Taken from the HTTP client's constant, so the test follows the marker if its text changes. The
  // copy into a std::string lets it be joined with the literals below.
  const std::string marker(kelo::net::kHttpClientErrorMarker);
  // The marker is removed wherever it occurs, here at both ends of the detail. The blank before
  // the second one remains, so the result is not trimmed afterwards.
  EXPECT_EQ(engines::describe_transcription_error("Gemini API request failed: " + marker +
                                                  "x timed out " + marker),
            "No network: x timed out ");
}

TEST(ErrorClassification, FullUnicodeLowerCase) {
  // Capital sigma has two lower-case forms: σ at the start or inside a word and ς at its end, so
  // "ΣΑΣ" becomes "σας". Mapping each letter without regard to its neighbours would get the last
  // one wrong.
  EXPECT_EQ(engines::unicode_lower("ÄÖÜ ΣΑΣ TIMEOUT"), "äöü σας timeout");
  // The keyword is found although the text is in capitals and begins with a letter outside ASCII.
  EXPECT_EQ(engines::describe_transcription_error("ÜBER QUOTA"), "API key balance exhausted");
}

// Sorts start failures by what the user can do about them. A model file that is absent, empty,
// incomplete or of the wrong hash lands in one category, since a new download answers each of
// these. A readiness failure and an empty text name neither file nor program and fall to kOther.
TEST(ErrorClassification, EngineStartProblems) {
  struct Case {
    std::string error;
    engines::EngineStartProblem problem;
    // The fixed identifier of the category, separate from the wording shown to users. kOther is
    // called "start-failed", so the name cannot be worked out from the enumerator.
    std::string_view name;
  } cases[] = {
      {"Failed to find sidecar file 'sherpa-onnx-offline-websocket-server' or alternatives in "
       "candidates.",
       engines::EngineStartProblem::kProgramMissing, "program-missing"},
      {"Whisper server executable was not found in resource dir (\"/opt/kelo\").",
       engines::EngineStartProblem::kProgramMissing, "program-missing"},
      {"Parakeet model file '/d/parakeet-v3/joiner.onnx' is empty. Please redownload the model.",
       engines::EngineStartProblem::kModelMissing, "model-missing"},
      {"Model file missing or incomplete at: \"/d/models/ggml-base.bin\". Please download it "
       "first.",
       engines::EngineStartProblem::kModelMissing, "model-missing"},
      {"encoder.onnx (/d/parakeet-v3/encoder.onnx) failed SHA-256 integrity (expected a, got b). "
       "Re-download the model in settings.",
       engines::EngineStartProblem::kModelMissing, "model-missing"},
      {"cpu sidecar failed readiness: exit code: 1", engines::EngineStartProblem::kOther,
       "start-failed"},
      {"", engines::EngineStartProblem::kOther, "start-failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engines::engine_start_problem(c.error), c.problem) << c.error;
    // Goes through both steps, from text to category to name, so a wrong category shows up here as
    // well as in the check above.
    EXPECT_EQ(engines::engine_start_problem_name(engines::engine_start_problem(c.error)), c.name);
  }
}
