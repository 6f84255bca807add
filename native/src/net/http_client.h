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
  // returning false abandons the transfer.
  std::function<bool(std::string_view chunk)> body_sink;

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  ~HttpRequest();  // wipes sensitive header values
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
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

// A proxy location libcurl can use: http(s) or socks scheme with a host.
util::Status validate_proxy_location(std::string_view location);
// True for localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

class HttpClient {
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

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::net
