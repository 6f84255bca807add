// Streamed responses: HttpClient::open and the reading side of HttpStream.
#include <curl/curl.h>

#include <algorithm>
#include <functional>

#include "net/http_client.h"
#include "net/http_transfer.h"
#include "net/http_worker.h"
#include "util/secret.h"
#include "util/text_util.h"

namespace kelo::net {

using detail::Transfer;

namespace {

using Headers = HttpHeaderList;
using StopCallback = std::stop_callback<std::function<void()>>;

// Codes such as 300 and 304 are left out, so open returns them to the caller like any other
// response.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whole seconds are printed as such, anything finer in milliseconds: 30000 ms gives "30 seconds",
// 1500 ms gives "1500 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

// The absolute location a Location header points at, resolved against the request's URL.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string target(location);
  // Setting a URL on a handle that already holds one resolves a relative reference against it, so
  // the base has to go in first: the path /a/b with the location "c" becomes /a/c.
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = text;
    }
    curl_free(text);
  }
  curl_url_cleanup(handle);
  return out;
}

// Scheme, host and port, as libcurl normalises them.
std::string origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none, so an https URL with
      // an explicit 443 and one without a port give equal origins.
      curl_url_get(handle, part, &text, CURLU_DEFAULT_PORT);
      out += text != nullptr ? text : "";
      out += '|';
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  return out;
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is turned away
// before parsing.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.size() > 20) return std::nullopt;
  return util::parse_decimal(text);
}

}  // namespace

// What one stream keeps alive. Status, headers and URL are copies, so the accessors read them
// without taking the transfer's mutex.
struct HttpStream::State {
  std::shared_ptr<const HttpClient> client;  // keeps the worker running while the stream lives
  HttpClient::Impl* impl = nullptr;
  std::shared_ptr<Transfer> transfer;
  std::unique_ptr<StopCallback> on_stop;
  StreamOptions options;
  std::string url;
  int status = 0;
  Headers headers;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { abandon(); }

  // Ends the transfer unless it already ended, and waits until the worker has let go of it.
  void abandon() {
    // Destroying a stop callback waits for a run in progress on another thread, so after this line
    // no stop request can call into impl for this stream.
    on_stop.reset();
    if (!transfer) return;
    std::unique_lock lock(transfer->mutex);
    if (!transfer->done) {
      lock.unlock();
      impl->cancel(transfer->id);
      lock.lock();
      transfer->done_cv.wait(lock, [&] { return transfer->done; });
    }
    // Dropping the last reference destroys the mutex, which must not be locked at that moment.
    lock.unlock();
    transfer.reset();
  }
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete. It runs State::abandon, so destroying a stream halfway
// through its body cancels the transfer and blocks until it is done.
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return state_->status; }
const Headers& HttpStream::headers() const { return state_->headers; }
const std::string& HttpStream::url() const { return state_->url; }

std::optional<std::string_view> HttpStream::header(std::string_view name) const {
  return find_header(state_->headers, name);
}

std::optional<std::uint64_t> HttpStream::content_length() const {
  const auto value = header("Content-Length");
  if (!value) return std::nullopt;
  return parse_length(*value);
}

// Waits up to limit for body bytes and hands over all that are buffered. After kTimedOut the call
// can be repeated; chunk is changed for kData alone.
HttpStream::Read HttpStream::next_chunk(std::string& chunk, std::chrono::milliseconds limit,
                                        std::string* error) {
  Transfer& t = *state_->transfer;
  const std::size_t capacity = state_->options.chunk_bytes;
  bool resume = false;
  {
    std::unique_lock lock(t.mutex);
    t.stream_wake_at = 1;
    if (!t.done_cv.wait_for(lock, limit, [&] { return !t.stream_buffer.empty() || t.done; })) {
      return Read::kTimedOut;
    }
    // An empty buffer here means the transfer is done. Testing the buffer before the outcome
    // delivers bytes that arrived ahead of a failure; a later call then reports the failure.
    if (t.stream_buffer.empty()) {
      if (t.failure.empty() && t.code == CURLE_OK) return Read::kEnd;
      if (error != nullptr) *error = detail::describe_failure(t);
      return Read::kFailed;
    }
    // With less than a full chunk at hand, linger up to gather for more, and raise stream_wake_at
    // so that on_body does not wake this thread for each small piece. A paused transfer adds
    // nothing until the buffer is emptied, so it is not waited for.
    if (!t.done && !t.stream_paused && t.stream_buffer.size() < capacity &&
        state_->options.gather.count() > 0) {
      t.stream_wake_at = capacity;
      t.done_cv.wait_for(lock, state_->options.gather, [&] {
        return t.done || t.stream_paused || t.stream_buffer.size() >= capacity;
      });
      t.stream_wake_at = 1;
    }
    chunk.clear();
    chunk.swap(t.stream_buffer);
    // The flag is cleared under the lock, so one pause leads to one resume; a finished transfer
    // needs none.
    resume = std::exchange(t.stream_paused, false) && !t.done;
  }
  if (resume) state_->impl->resume(t.id);
  return Read::kData;
}

util::Result<std::unique_ptr<HttpStream>> HttpClient::open(const HttpRequest& request,
                                                           StreamOptions options,
                                                           std::stop_token stop) const {
  HttpRequest hop = request;
  hop.body_sink = nullptr;
  for (int redirects = 0;; ++redirects) {
    auto state = std::make_unique<HttpStream::State>();
    state->client = shared_from_this();
    state->impl = impl_.get();
    state->options = options;
    state->url = hop.url;
    auto t = std::make_shared<Transfer>();
    t->streaming = true;
    t->stream_capacity = std::max<std::size_t>(options.chunk_bytes, 1);
    if (auto ready = detail::setup_transfer(*t, hop, impl_->config); !ready) {
      return util::fail(detail::describe_client_error(hop.url, ready.error()));
    }
    curl_easy_setopt(t->easy, CURLOPT_BUFFERSIZE, options.receive_buffer_bytes);
    // One large body per connection gains nothing from HTTP/2, and pausing an HTTP/1.1 transfer
    // is the long-proven path of this libcurl.
    curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (stop.stop_requested()) {
      return util::fail(detail::describe_client_error(hop.url, "request cancelled"));
    }
    if (!impl_->submit(t)) {
      return util::fail(detail::describe_client_error(hop.url, "the HTTP client was shut down"));
    }
    // Set after submit succeeded, because abandon waits for done, which would not come for a
    // transfer that was not accepted.
    state->transfer = t;
    // A stop requested since the check above runs the callback right here in the constructor, so
    // it is not missed.
    state->on_stop = std::make_unique<StopCallback>(
        stop, std::function<void()>([impl = impl_.get(), id = t->id] { impl->cancel(id); }));

    bool head_in_time = true;
    {
      std::unique_lock lock(t->mutex);
      const auto arrived = [&] { return t->head_ready || t->done; };
      if (options.head_timeout) {
        head_in_time = t->done_cv.wait_for(lock, *options.head_timeout, arrived);
      } else {
        t->done_cv.wait(lock, arrived);
      }
      if (head_in_time && !t->head_ready) {
        lock.unlock();
        return util::fail(t->failure.empty() && t->code == CURLE_OK
                              ? detail::describe_client_error(hop.url, "no response head")
                              : detail::describe_failure(*t));
      }
      if (head_in_time) {
        state->status = t->head_status;
        state->headers = t->head_headers;
      }
    }
    if (!head_in_time) {
      state->abandon();
      return util::fail(detail::describe_client_error(
          hop.url,
          "operation timed out: no response within " + describe_limit(*options.head_timeout)));
    }

    // A redirect that is not followed, be it for max_redirects 0, another method or a missing
    // Location, is returned as an ordinary stream with its 3xx status.
    const auto location = find_header(state->headers, "Location");
    if (options.max_redirects > 0 && hop.method == "GET" && is_followed_redirect(state->status) &&
        location) {
      state->abandon();
      // With max_redirects 3, passes 0, 1 and 2 may follow a redirect and one met in pass 3 is an
      // error.
      if (redirects >= options.max_redirects) {
        return util::fail(detail::describe_client_error(
            hop.url,
            "too many redirects (more than " + std::to_string(options.max_redirects) + ")"));
      }
      const auto target = resolve_location(hop.url, *location);
      if (!target) {
        return util::fail(
            detail::describe_client_error(hop.url, "redirect refused: invalid location"));
      }
      if (auto allowed = detail::check_location(*target); !allowed) {
        return util::fail(
            detail::describe_client_error(*target, "redirect refused: " + allowed.error()));
      }
      // Credentials stay with the origin they were meant for.
      if (origin_of(*target) != origin_of(hop.url)) {
        for (auto& header : hop.headers) {
          if (header.sensitive) util::wipe_secret(header.value);
        }
        std::erase_if(hop.headers, [](const HttpHeader& header) { return header.sensitive; });
      }
      hop.url = *target;
      continue;
    }
    return std::make_unique<HttpStream>(std::move(state));
  }
}

}  // namespace kelo::net
