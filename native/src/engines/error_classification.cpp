#include "engines/error_classification.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <initializer_list>
#include <optional>

#include "net/http_status.h"
#include "util/text_util.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {

namespace {

using Words = std::initializer_list<std::string_view>;

template <typename List>
bool contains_any_of(std::string_view text, const List& words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}
bool contains_any(std::string_view text, Words words) { return contains_any_of(text, words); }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The lower-cased text with every URL blanked out: an address is the user's choice (a custom
// server at "http://127.0.0.1:4010/proxy/") and says nothing about why a call failed. A URL runs
// from its scheme to the first blank, quote or closing bracket.
std::string without_urls(std::string text) {
  for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    std::size_t begin = at;
    while (begin > 0 && (is_ascii_alnum(text[begin - 1]) || text[begin - 1] == '+' ||
                         text[begin - 1] == '-' || text[begin - 1] == '.')) {
      --begin;
    }
    std::size_t end = at + 3;
    constexpr std::string_view kUrlEnds = " \t\r\n)]>\"'";
    while (end < text.size() && kUrlEnds.find(text[end]) == std::string_view::npos) ++end;
    text.replace(begin, end - begin, 1, ' ');
    at = begin + 1;
  }
  return text;
}

// Whether the text states the HTTP status `code` the way status lines and Kelo's own error texts
// write one: the whole number followed by its reason phrase ("returned status code 401
// Unauthorized", "rejected with 403 Forbidden"), after "status", "code", "error" or "http"
// ("status: 401", "HTTP/1.1 401", "error 403"), or opening the text. The same digits in a port
// ("port 401", "127.0.0.1:4010"), a duration or a size do not count.
bool states_status(std::string_view lower, int code) {
  const std::string digits = std::to_string(code);
  const std::string reason = " " + unicode_lower(net::canonical_reason(code));
  for (auto at = lower.find(digits); at != std::string_view::npos;
       at = lower.find(digits, at + 1)) {
    const std::size_t end = at + digits.size();
    if (end < lower.size() && is_ascii_alnum(lower[end])) continue;
    if (at == 0) return true;
    if (is_ascii_alnum(lower[at - 1]) || lower[at - 1] == '.' || lower[at - 1] == '/') continue;
    if (lower.substr(end, reason.size()) == reason) return true;
    // The word before the number, past the blanks and the one ':' or '=' between them.
    std::size_t word_end = at;
    while (word_end > 0 && lower[word_end - 1] == ' ') --word_end;
    if (word_end > 0 && (lower[word_end - 1] == ':' || lower[word_end - 1] == '=')) --word_end;
    while (word_end > 0 && lower[word_end - 1] == ' ') --word_end;
    std::size_t word_begin = word_end;
    while (word_begin > 0 && (is_ascii_alnum(lower[word_begin - 1]) ||
                              lower[word_begin - 1] == '/' || lower[word_begin - 1] == '.')) {
      --word_begin;
    }
    const std::string_view word = lower.substr(word_begin, word_end - word_begin);
    if (word == "status" || word == "code" || word == "error" || word == "http" ||
        word.rfind("http/", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::string append_ellipsis(std::string text) { return text + "..."; }

// The first `keep` code points plus "..." when the text is longer than `limit` code points.
std::string cut(std::string_view text, std::size_t limit, std::size_t keep) {
  if (util::count_code_points(text) <= limit) return std::string(text);
  return append_ellipsis(std::string(util::utf8_prefix(text, keep)));
}

void remove_all(std::string& text, std::string_view part) {
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

// How the C library, the resolver and libcurl word the network failures on this platform, beside
// the Windows forms the tables started from.
constexpr std::string_view kLinuxNoNetwork[] = {"couldn't connect to server",
                                                "could not resolve host",
                                                "couldn't resolve host",
                                                "no route to host",
                                                "network is unreachable",
                                                "name or service not known",
                                                "name resolution"};
// errno 101 ENETUNREACH, 104 ECONNRESET, 110 ETIMEDOUT, 111 ECONNREFUSED, 113 EHOSTUNREACH: the
// codes match whatever language the system messages are in.
constexpr std::string_view kLinuxUnreachable[] = {"couldn't connect to server",
                                                  "could not resolve host",
                                                  "couldn't resolve host",
                                                  "no route to host",
                                                  "network is unreachable",
                                                  "name or service not known",
                                                  "(os error 101)",
                                                  "(os error 104)",
                                                  "(os error 110)",
                                                  "(os error 111)",
                                                  "(os error 113)"};

// The engines' own words for a program that is not where it is looked for.
constexpr std::string_view kProgramMissing[] = {"failed to find sidecar file",
                                                "could not find sidecar executable",
                                                "whisper server executable was not found"};
// The engines' own words for a model file that cannot be used.
constexpr std::string_view kModelMissing[] = {"model file", "redownload the model",
                                              "re-download the model"};

// The words of the local engines' own errors: a time-out there is the engine's, not the network's.
constexpr std::string_view kLocalEngines[] = {"parakeet", "sherpa", "whisper server",
                                              "whisper-server", "sidecar"};

// A refused connection: the network works and the host answered, but nothing listens at the
// port (a custom or local server that is not running). errno 111, Windows error 10061.
constexpr std::string_view kRefused[] = {"connection refused", "(os error 111)", "os error 10061"};

// The first `keep` code points plus "..." when the text is longer than `limit` code points, cut
// at the last blank within them when there is one, so no word is cut in two.
std::string cut_at_word(std::string_view text, std::size_t limit, std::size_t keep) {
  if (util::count_code_points(text) <= limit) return std::string(text);
  std::string_view kept = util::utf8_prefix(text, keep);
  if (const auto blank = kept.find_last_of(' '); blank != std::string_view::npos && blank > 0) {
    kept = util::trim_white_space(kept.substr(0, blank));
  }
  return append_ellipsis(std::string(kept));
}

// The seconds of the session's cloud deadline ("cloud transcription timed out after 45s").
std::optional<std::string> cloud_deadline_seconds(std::string_view lower) {
  constexpr std::string_view kDeadline = "cloud transcription timed out after ";
  const auto at = lower.find(kDeadline);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + kDeadline.size();
  const std::size_t begin = end;
  while (end < lower.size() && lower[end] >= '0' && lower[end] <= '9') ++end;
  if (end == begin || end - begin > 6 || end >= lower.size() || lower[end] != 's') {
    return std::nullopt;
  }
  return std::string(lower.substr(begin, end - begin));
}

}  // namespace

EngineStartProblem engine_start_problem(std::string_view error) {
  const std::string lower = unicode_lower(error);
  if (contains_any_of(lower, kProgramMissing)) return EngineStartProblem::kProgramMissing;
  if (contains_any_of(lower, kModelMissing)) return EngineStartProblem::kModelMissing;
  return EngineStartProblem::kOther;
}

std::string_view engine_start_problem_name(EngineStartProblem problem) {
  switch (problem) {
    case EngineStartProblem::kProgramMissing:
      return "program-missing";
    case EngineStartProblem::kModelMissing:
      return "model-missing";
    case EngineStartProblem::kOther:
      break;
  }
  return "start-failed";
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = util::to_valid_utf8(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string describe_transcription_error(std::string_view error) {
  const std::string lower = without_urls(unicode_lower(error));
  // The session's own text for a provider without a key: nothing was sent anywhere.
  if (lower.find("please enter your api key") != std::string::npos) {
    return "No API key. Add one in Settings → Speech";
  }
  // A spoken edit of selected text that failed (the transcript is not typed over the selection):
  // one fixed text, whatever the chat service's cause quoted after it.
  if (lower.find("failed to apply the spoken edit to the selected text") != std::string::npos) {
    return "Could not edit the selected text";
  }
  // The session's own deadline: the service took the request and never answered. A failure to
  // resolve or connect is the network's, below.
  if (const auto seconds = cloud_deadline_seconds(lower)) {
    return "The service did not answer within " + *seconds + " s";
  }
  // Refusals of Kelo's own, before the words they quote (a server name, a URL) are looked at.
  if (lower.find("recording is too long for the local parakeet server") != std::string::npos) {
    return "Recording too long for local Parakeet";
  }
  if (lower.find("response body exceeds") != std::string::npos) return "Server reply too large";
  if (contains_any_of(lower, kProgramMissing)) {
    return contains_any(lower, {"sherpa", "parakeet"}) ? "Parakeet server program is missing"
                                                       : "Whisper program is missing";
  }
  if (contains_any(lower, {"location is not supported", "user location", "failed_precondition"})) {
    return "Gemini is unavailable in your region. Enable global VPN or choose Groq";
  }
  if (contains_any(lower, {"api key", "invalid key", "key is invalid", "incorrect api key",
                           "permission_denied"}) ||
      states_status(lower, 401)) {
    return "Invalid API key in settings";
  }
  if (states_status(lower, 403) || lower.find("forbidden") != std::string::npos) {
    return "Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or "
           "switch server";
  }
  if (contains_any(lower, {"proxy", "certificate", "tls", "ssl"})) {
    return "Connection error via VPN/Proxy";
  }
  if (contains_any_of(lower, kRefused)) return "Server refused the connection";
  // A local engine that did not answer in time: the network's words, but no network was involved.
  if (contains_any(lower, {"timeout", "timed out"}) && contains_any_of(lower, kLocalEngines)) {
    return "Local engine did not answer in time";
  }
  if (contains_any(
          lower, {"network", "timeout", "timed out", "dns", "connection", net::kHttpClientName}) ||
      contains_any_of(lower, kLinuxNoNetwork)) {
    std::string detail(error);
    remove_all(detail, "Gemini API request failed: ");
    remove_all(detail, net::kHttpClientErrorMarker);
    return "No network: " + cut(detail, 50, 47);
  }
  // Also a model file that failed its digest check: it must be fetched again, as the engine chip
  // says for the same text.
  if (contains_any(lower, {"ggml"}) || contains_any_of(lower, kModelMissing) ||
      (lower.find("not found") != std::string::npos && contains_any(lower, {".bin", "path"}))) {
    return "Local model not downloaded";
  }
  if (contains_any(lower, {"sherpa", "parakeet"})) return "Local Parakeet client failure";
  // The local Whisper server's own failures (an early exit, an error answer) as the program's.
  if (contains_any(lower, {"whisper-sidecar", "sidecar", "whisper server"})) {
    return "Local Whisper client failure";
  }
  if (contains_any(lower, {"rate limit", "429"})) return "API rate limit reached";
  if (contains_any(lower, {"quota", "insufficient balance"})) return "API key balance exhausted";
  // Any other error answer of a service (a custom server's wrong address answering 404, say): the
  // status, which the overlay words in the user's language, instead of the service's English.
  if (const auto status = net::parse_status_code_from_error(error);
      status && *status >= 400 && *status <= 599) {
    return "Server error (HTTP " + std::to_string(*status) + ")";
  }
  return cut_at_word(error, 40, 37);
}

bool is_cloud_unreachable_error(std::string_view error) {
  const std::string lower = without_urls(unicode_lower(error));
  // The server answered, only too much.
  if (lower.find("response body exceeds") != std::string::npos) return false;
  if (contains_any(lower, {"location is not supported", "user location", "failed_precondition"})) {
    return true;
  }
  if (states_status(lower, 403) || lower.find("forbidden") != std::string::npos) {
    return !contains_any(lower, {"api key", "unauthorized", "invalid"});
  }
  if (contains_any(lower,
                   {"proxy", "certificate", "tls", "ssl", "no network", "network unreachable",
                    "timed out", "dns error", "name resolution", "connection refused",
                    "connection reset", "os error 10060", "os error 10061"}) ||
      contains_any_of(lower, kLinuxUnreachable)) {
    return true;
  }
  if (lower.find("timeout") != std::string::npos) {
    return lower.find("rate limit") == std::string::npos;
  }
  return false;
}

}  // namespace kelo::engines
