// A libcurl-backed HTTP client shared by the cloud calls, the downloads and the local engine
// requests. Each client owns one worker thread ("kelo-http") that drives all its transfers through
// one multi handle, so connections are pooled and kept alive across requests, and a request can be
// abandoned at any moment: stopping its std::stop_token removes the transfer at once. `send` blocks
// the calling thread until the response body is complete, the request failed or it was abandoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo::net {

// How the client names itself in its error texts: a transport failure reads
// "... <kind>: libcurl error: <libcurl's description> ...". The error classification looks for the
// name and strips the marker from what it shows.
inline constexpr std::string_view kHttpClientName = "libcurl";
inline constexpr std::string_view kHttpClientErrorMarker = "libcurl error: ";

// The largest response body `send` keeps in memory. Every reply Kelo reads whole (a transcript, a
// chat answer, an error text) is a few KiB; a body that runs past this is refused ("Response body
// exceeds 8 MiB") and the transfer ends, so a broken or hostile peer cannot grow memory without
// limit. Bodies handed to a sink and streamed responses are not held and not bounded here.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{8} << 20;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // wiped after use; never logged
};

// A sensitive header whose value is `prefix` followed by `secret` ("Bearer " and an API key), built
// in one buffer of its own: no temporary copy of the secret is freed unwiped, and the buffer is
// never held inline, so moving the header moves it instead of leaving a copy behind.
HttpHeader secret_header(std::string name, std::string_view prefix, std::string_view secret);

// One field of a multipart/form-data body. The bytes are shared, never copied.
struct MultipartPart {
  std::string name;
  std::shared_ptr<const std::string> data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  static MultipartPart text(std::string name, std::string value);
  // Fails when the content type is not a valid "type/subtype[; parameters]".
  static util::Result<MultipartPart> file(std::string name,
                                          std::shared_ptr<const std::string> bytes,
                                          std::string file_name, std::string content_type);
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent in this order. A raw body's content type is added after them unless already present.
  std::vector<HttpHeader> headers;
  // The body: raw bytes (with their content type), or a multipart form, or neither.
  std::shared_ptr<const std::string> body;
  std::string body_content_type;
  std::vector<MultipartPart> form;
  // Whole request, from sending until the body is complete; replaces the client's limit.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, body chunks go here (on the client's worker thread) instead of into the response;
  // returning false abandons the transfer, and so does an exception, whose text becomes the
  // request's error.
  std::function<bool(std::string_view chunk)> body_sink;
  // Bodies kept in the response: a longer one fails the request (as a body error).
  std::size_t max_body_bytes = kMaxResponseBodyBytes;

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  ~HttpRequest();  // wipes sensitive header values
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;
// First header of that name in `headers`, case-insensitively.
std::optional<std::string_view> find_header(const HttpHeaderList& headers, std::string_view name);

struct HttpResponse {
  int status = 0;
  HttpHeaderList headers;  // of the final response
  std::string body;
  // The head arrived but the body could not be read to its end (connection lost, time limit).
  std::optional<std::string> body_error;

  bool is_success() const { return status >= 200 && status <= 299; }
  // First header of that name, case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body, or the read error as text.
  util::Result<std::string> text() const;
};

enum class ProxyMode {
  kDefault,   // libcurl's own handling (proxy environment variables)
  kNone,      // never a proxy
  kExplicit,  // `proxy` for every request
};

// Settings left empty keep libcurl's defaults.
struct HttpClientConfig {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> tcp_keepalive_idle;
  // Idle pooled connections are closed after this long (and never reused when older).
  std::optional<std::chrono::seconds> pool_idle_timeout;
  std::optional<long> pool_max_idle;
  ProxyMode proxy_mode = ProxyMode::kDefault;
  std::string proxy;         // "http://host:port" or "socks5://host:port" for kExplicit
  std::string proxy_bypass;  // extra hosts that skip the proxy, comma separated
  // Loopback hosts (localhost, 127.0.0.0/8, ::1) always go direct.
  bool loopback_bypasses_proxy = true;
  std::string ca_file;  // extra trust anchors (tests)
};

// How a streamed response is read (HttpClient::open).
struct StreamOptions {
  // Largest piece of body handed over at once; the transfer pauses while this much waits unread.
  std::size_t chunk_bytes = 1048576;
  // Once a piece has begun to arrive, how long a read waits for it to grow towards chunk_bytes, so
  // a slow link is read in pieces of a useful size rather than one per network packet.
  std::chrono::milliseconds gather{100};
  // Redirects of a GET that are followed (each target must pass the client's location rules:
  // https, or plain http to a loopback host); 0 hands the redirect itself back.
  int max_redirects = 0;
  // Longest wait for a response head, per request; none when absent.
  std::optional<std::chrono::milliseconds> head_timeout;
  // libcurl's receive buffer for this transfer.
  long receive_buffer_bytes = 131072;
};

class HttpStream;

// A proxy location libcurl can use: http(s) or socks scheme with a host.
util::Status validate_proxy_location(std::string_view location);
// True for localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// The scheme (lower case) and host of a URL, read by libcurl's own parser; an error for a URL it
// refuses.
struct UrlOrigin {
  std::string scheme;
  std::string host;
};
util::Result<UrlOrigin> parse_url_origin(const std::string& url);

// Does ahead of a first request what libcurl would do during it: seeding the random source that
// multipart boundaries are drawn from (OpenSSL's generator; a few milliseconds on first use).
void warm_up_http();

// Always owned by a shared pointer (see build); a stream keeps its client alive.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static util::Result<std::shared_ptr<HttpClient>> build(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An error is the client's own text: "error sending request for url (<url>): <cause>", where a
  // transport failure's cause reads "<kind>: libcurl error: <description>" followed by the system
  // error ("... (os error N)") when there is one; the error classification matches these words.
  // Plain http is refused unless the host is a loopback address.
  util::Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // Sends the request and returns as soon as the final response head has arrived (after the
  // redirects the options allow); the body is then read from the stream. Errors as for `send`;
  // a redirect refused or one too many reads "... redirect refused: <why>" or "... too many
  // redirects (more than N)", and a head that does not come in time "... operation timed out: no
  // response within N seconds" (or "N ms"). Stopping `stop` ends the transfer at any moment.
  util::Result<std::unique_ptr<HttpStream>> open(const HttpRequest& request,
                                                 StreamOptions options = {},
                                                 std::stop_token stop = {}) const;

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A response whose body is read piece by piece. The body travels through a bounded hand-over:
// when the reader falls behind, the transfer pauses, so no more than one chunk is ever held.
// Destroying the stream (or stopping the token given to `open`) ends the transfer.
class HttpStream {
 public:
  enum class Read {
    kData,      // `chunk` holds the next piece of the body
    kEnd,       // the body is complete
    kTimedOut,  // nothing arrived within the limit; the transfer goes on
    kFailed,    // the body broke off; `error` says why
  };

  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // First header of that name, case-insensitively, with its value as received.
  std::optional<std::string_view> header(std::string_view name) const;
  // The length the response announces (a valid Content-Length), if any.
  std::optional<std::uint64_t> content_length() const;
  // The location that answered, after redirects.
  const std::string& url() const;

  // Waits at most `limit` for body bytes. On kData `chunk` is replaced by what has arrived (up to
  // the chunk size), its storage swapped with the stream's, so reading allocates nothing.
  Read next_chunk(std::string& chunk, std::chrono::milliseconds limit,
                  std::string* error = nullptr);

  struct State;
  explicit HttpStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelo::net
