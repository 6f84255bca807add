// Internal to the HTTP client: one transfer (its easy handle and everything the handle points at)
// and the texts of its failures.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace kelo::net::detail {

// Bytes of a shared buffer fed to libcurl by callback (multipart file parts).
struct SharedReader {
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
};

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::shared_ptr<const std::string> body;
  std::vector<std::unique_ptr<SharedReader>> readers;
  std::function<bool(std::string_view)> body_sink;
  std::string url;
  bool via_proxy = false;
  bool sink_refused = false;
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
  // Why a callback of ours ended the transfer (a body past its limit, an exception): the cause in
  // the request's error in place of libcurl's own words.
  std::string refusal;
  char error_buffer[CURL_ERROR_SIZE] = {};
  long os_errno = 0;

  HttpResponse response;
  bool head_complete = false;

  // A streamed response (HttpClient::open) hands its head and body over under `mutex` instead:
  // the body goes to `stream_buffer`, at most `stream_capacity` bytes, and the transfer pauses
  // while it is full. `done_cv` wakes the reader.
  bool streaming = false;
  std::size_t stream_capacity = 0;
  std::string stream_buffer;
  bool stream_paused = false;
  std::size_t stream_wake_at = 1;  // the reader wants waking once the buffer holds this much
  bool head_ready = false;
  int head_status = 0;
  std::vector<std::pair<std::string, std::string>> head_headers;

  // Completion, set once by the worker after the handle left the multi handle.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  CURLcode code = CURLE_OK;
  std::string failure;  // set instead of `code` for failures outside libcurl (cancel, shutdown)

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// Prepares the easy handle of a transfer; an error text when the request cannot be made.
util::Status setup_transfer(Transfer& transfer, const HttpRequest& request,
                            const HttpClientConfig& config);

// The checks every location passes before a request goes out: https, or plain http to a loopback
// host.
util::Status check_location(const std::string& url);

// "error sending request for url (...): <kind>: libcurl error: <description>..." and the variant
// for a body that broke off.
std::string describe_failure(const Transfer& transfer);
std::string describe_client_error(std::string_view url, std::string_view cause);

}  // namespace kelo::net::detail
