/*
 * Runs HTTP requests for blocking callers on one worker thread per client. A caller prepares a
 * transfer, queues it under the client's mutex and wakes the worker, then sleeps on the transfer's
 * own condition variable until the worker marks it done. Cancelling and resuming go through queues
 * too, so the multi handle's transfers are added, driven and removed by the worker alone. A
 * transfer is detached from the multi handle before it is marked done, because the caller reads
 * its easy handle next. Request parts, header lookup and the checks on proxies and loopback hosts
 * stand beside this.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "net/http_transfer.h"
#include "net/http_worker.h"
#include "util/secret.h"

namespace kelo::net {

using detail::Transfer;

namespace {

// Longest sleep of a worker without transfers; queued work ends it early through the wakeup call.
constexpr std::chrono::milliseconds kIdlePoll{60000};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "type/subtype" of token characters, optionally followed by "; parameters" without control bytes.
bool is_valid_media_type(std::string_view text) {
  const auto semicolon = text.find(';');
  // Without a semicolon the position is npos, and substr then yields the whole text.
  const std::string_view essence = text.substr(0, semicolon);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
  for (std::size_t i = 0; i < essence.size(); ++i) {
    // A second slash fails here, since '/' is not a token character: "a/b/c" is refused, and so is
    // "text/plain ;x" for its space.
    if (i != slash && !is_token_char(essence[i])) return false;
  }
  // Covers the parameters as well; a line break let through here could end the part's header line
  // early.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

void warm_up_http() {
  init_curl_once();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  // Creating the form is the step that draws a boundary; the form itself is thrown away.
  curl_mime_free(curl_mime_init(easy));
  curl_easy_cleanup(easy);
}

// --- small records
// ---------------------------------------------------------------------------------------

MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart part;
  part.name = std::move(name);
  part.data = std::make_shared<const std::string>(std::move(value));
  return part;
}

util::Result<MultipartPart> MultipartPart::file(std::string name,
                                                std::shared_ptr<const std::string> bytes,
                                                std::string file_name, std::string content_type) {
  if (!is_valid_media_type(content_type)) {
    return util::fail("invalid media type '" + content_type + "'");
  }
  MultipartPart part;
  part.name = std::move(name);
  part.data = std::move(bytes);
  part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  return part;
}

HttpHeader secret_header(std::string name, std::string_view prefix, std::string_view secret) {
  HttpHeader header{std::move(name), {}, true};
  // More than any inline buffer holds, so the value always lives on the heap.
  constexpr std::size_t kHeapOnly = 64;
  // Reserving the full length up front keeps the appends from reallocating and leaving part of the
  // secret in a freed buffer. "Bearer " with a 40-character key needs 47 bytes, so 64 are
  // reserved.
  header.value.reserve(std::max(prefix.size() + secret.size(), kHeapOnly));
  header.value.append(prefix).append(secret);
  return header;
}

HttpRequest::~HttpRequest() {
  for (auto& header : headers) {
    if (header.sensitive) util::wipe_secret(header.value);
  }
}

// The returned view points into `headers` and lasts only as long as that list is unchanged.
std::optional<std::string_view> find_header(const HttpHeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

util::Result<std::string> HttpResponse::text() const {
  if (body_error) return util::fail(*body_error);
  return body;
}

util::Status validate_proxy_location(std::string_view location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return util::fail("out of memory");
  const std::string text(location);
  // The flag lets the parser accept schemes that this libcurl does not handle for transfers, which
  // leaves the choice of schemes to the list below.
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) {
    curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(handle, CURLUPART_HOST, &host, 0);
  }
  // Copied before curl_free releases the string; both pointers are still null when parsing failed,
  // which curl_free accepts.
  const std::string scheme_text = scheme ? scheme : "";
  const bool has_host = host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return util::fail(std::string("invalid proxy: ") + curl_url_strerror(rc));
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme_text) == std::end(kSchemes)) {
    return util::fail("unsupported proxy scheme '" + scheme_text + "'");
  }
  if (!has_host) return util::fail("proxy location has no host");
  return util::ok_status();
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host == "::1") return true;
  // Dotted IPv4 with a first octet of 127.
  int octets = 0;
  // A value of -1 means no digit seen in the current octet, which is how "127..0.1" and a trailing
  // dot are refused.
  int value = -1;
  int first = -1;
  for (const char c : host) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the int.
      if (value > 255) return false;
    } else if (c == '.') {
      if (value < 0) return false;
      if (octets == 0) first = value;
      ++octets;
      value = -1;
    } else {
      return false;
    }
  }
  if (value < 0 || octets != 3) return false;
  return first == 127;
}

// --- the client and its worker
// ---------------------------------------------------------------------------

HttpClient::Impl::~Impl() {
  // Also frees the pool when `build` gives up because the worker thread could not be started.
  if (multi != nullptr) curl_multi_cleanup(multi);
}

CURLM* HttpClient::Impl::new_multi() const {
  CURLM* m = curl_multi_init();
  if (m != nullptr && config.pool_max_idle) {
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, *config.pool_max_idle);
  }
  return m;
}

// The caller must hold `mutex`, because the worker replaces `multi` under it and would otherwise
// free the handle being woken.
void HttpClient::Impl::wake_locked() {
  if (multi != nullptr) curl_multi_wakeup(multi);
}

// Publishes the outcome under the transfer's mutex, so a waiter that sees `done` also sees the
// code and the text. An empty `failure` means that the curl code alone tells the result.
void HttpClient::Impl::complete(const std::shared_ptr<Transfer>& t, CURLcode code,
                                std::string failure) {
  std::lock_guard lock(t->mutex);
  t->code = code;
  t->failure = std::move(failure);
  t->done = true;
  t->done_cv.notify_all();
}

// Ends the transfer a turn was handling when an exception struck; with none in hand it does
// nothing, and the other transfers go on.
void HttpClient::Impl::drop_in_hand(CURLM* m,
                                    std::map<std::uint64_t, std::shared_ptr<Transfer>>& active,
                                    const std::shared_ptr<Transfer>& t, std::string failure) {
  if (!t) return;
  active.erase(t->id);
  // Also when the map lost it: a failure between the add and the map's insert leaves it attached.
  if (m != nullptr) curl_multi_remove_handle(m, t->easy);
  complete(t, CURLE_ABORTED_BY_CALLBACK, std::move(failure));
}

bool HttpClient::Impl::submit(const std::shared_ptr<Transfer>& t) {
  std::lock_guard lock(mutex);
  if (stopping) return false;
  // The id is given under the lock and before queueing, so it is unique within the client and the
  // caller can use it for cancelling once this returns.
  t->id = next_id++;
  pending.push_back(t);
  wake_locked();
  return true;
}

// Only queues the id; the worker skips one whose transfer has already finished.
void HttpClient::Impl::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  cancels.push_back(id);
  wake_locked();
}

// Queued like a cancel, so that the worker, which drives the handle, is the one to unpause it.
void HttpClient::Impl::resume(std::uint64_t id) {
  std::lock_guard lock(mutex);
  resumes.push_back(id);
  wake_locked();
}

void HttpClient::Impl::run(std::stop_token stop) {
  std::map<std::uint64_t, std::shared_ptr<Transfer>> active;
  auto last_activity = std::chrono::steady_clock::now();
  bool pool_warm = false;
  // Work taken from the queues and not done yet: a turn that fails part-way leaves the rest here
  // for the next turn, so no caller is left waiting for a transfer nobody drives.
  std::deque<std::shared_ptr<Transfer>> adds;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::uint64_t> resumed;
  for (;;) {
    // The transfer being handled, which an unexpected failure ends (the worker goes on serving).
    std::shared_ptr<Transfer> in_hand;
    CURLM* m = nullptr;
    try {
      {
        std::lock_guard lock(mutex);
        if (stopping || stop.stop_requested()) break;
        while (!pending.empty()) {
          // Copied first and popped after, so a failed allocation leaves the transfer in `pending`
          // instead of losing it.
          adds.push_back(pending.front());
          pending.pop_front();
        }
        cancelled.insert(cancelled.end(), cancels.begin(), cancels.end());
        cancels.clear();
        resumed.insert(resumed.end(), resumes.begin(), resumes.end());
        resumes.clear();
        // Read afresh each turn, since the idle branch below may have replaced the pool.
        m = multi;
      }
      // New transfers are added before cancels are handled: a request submitted and cancelled
      // within one turn is then found in `active` and ended, rather than its cancel being dropped
      // as unknown.
      while (!adds.empty()) {
        in_hand = adds.front();
        adds.pop_front();
        if (curl_multi_add_handle(m, in_hand->easy) != CURLM_OK) {
          complete(in_hand, CURLE_FAILED_INIT, "could not start the transfer");
          continue;
        }
        active.emplace(in_hand->id, in_hand);
      }
      // Cleared so that a later exception in this turn is not blamed on the last transfer added.
      in_hand.reset();
      for (const auto id : cancelled) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        curl_multi_remove_handle(m, it->second->easy);
        complete(it->second, CURLE_ABORTED_BY_CALLBACK, "request cancelled");
        active.erase(it);
      }
      // Cleared only after the whole pass; if a turn breaks off, the ids are gone through again,
      // and those already handled are no longer in `active`.
      cancelled.clear();
      for (const auto id : resumed) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        in_hand = it->second;
        curl_easy_pause(in_hand->easy, CURLPAUSE_CONT);
      }
      in_hand.reset();
      resumed.clear();
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now because removing the handle below invalidates `msg`.
        const CURLcode code = msg->data.result;
        if (raw != nullptr && code != CURLE_OK) {
          curl_easy_getinfo(msg->easy_handle, CURLINFO_OS_ERRNO, &raw->os_errno);
        }
        curl_multi_remove_handle(m, msg->easy_handle);
        if (raw == nullptr) continue;
        auto it = active.find(raw->id);
        if (it == active.end()) continue;
        // The empty text leaves the curl code to decide between success and failure in `send`.
        complete(it->second, code, {});
        active.erase(it);
      }
    } catch (const std::exception& e) {
      drop_in_hand(m, active, in_hand, std::string("internal error: ") + e.what());
      continue;
    } catch (...) {
      drop_in_hand(m, active, in_hand, "internal error: unknown exception");
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!active.empty()) {
      last_activity = now;
      pool_warm = true;
    }
    // An upper bound while transfers run; socket activity, libcurl's own timers or a wakeup end
    // the poll sooner.
    std::chrono::milliseconds wait{1000};
    if (active.empty()) {
      wait = kIdlePoll;
      if (pool_warm && config.pool_idle_timeout) {
        const auto idle_for =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity);
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(*config.pool_idle_timeout);
        // With a 90 s limit and 50 s idle, the wait becomes the smaller of 60 s and 40 s, so the
        // worker wakes when the limit is due.
        if (idle_for >= limit) {
          // Close the idle pooled connections by starting over with an empty pool.
          std::lock_guard lock(mutex);
          // A request that arrived meanwhile is started first, on the existing pool.
          if (pending.empty()) {
            if (CURLM* fresh = new_multi()) {
              curl_multi_cleanup(multi);
              multi = fresh;
            }
            // Cleared even if no new pool could be made, so the loop goes to sleep instead of
            // retrying at once.
            pool_warm = false;
          }
          // Skips the poll: `m` may now be the freed handle, and a cancel or resume queued during
          // the swap needs another look.
          continue;
        }
        wait = std::min(wait, limit - idle_for);
      }
    }
    // A wakeup sent before the poll begins still makes it return at once, so work queued after the
    // lock was released is not left waiting.
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Shutting down: every transfer still here fails.
  std::lock_guard lock(mutex);
  for (auto& [id, t] : active) {
    curl_multi_remove_handle(multi, t->easy);
    complete(t, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
  }
  // Transfers that never reached the multi handle need no removal, but their callers are waiting
  // all the same.
  for (auto& t : adds) complete(t, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
  for (auto& t : pending) complete(t, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
  pending.clear();
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientConfig config) {
  init_curl_once();
  if (config.proxy_mode == ProxyMode::kExplicit) {
    if (auto valid = validate_proxy_location(config.proxy); !valid)
      return util::fail(valid.error());
  }
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  // Must exist before the thread starts, because the worker uses it from its first turn.
  impl->multi = impl->new_multi();
  if (impl->multi == nullptr) return util::fail("could not create the transfer pool");
  auto worker = util::spawn_named_thread(
      "kelo-http", [raw = impl.get()](std::stop_token stop) { raw->run(stop); });
  if (!worker) return util::fail(worker.error());
  impl->worker = std::move(worker.value());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() {
  {
    // The lock is released before the join, since the worker takes the same mutex on its way out.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake_locked();
  }
  (void)impl_->worker.join();
}

const HttpClientConfig& HttpClient::config() const { return impl_->config; }

util::Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                            std::stop_token stop) const {
  // Shared with the worker, which may still hold the transfer when this call returns.
  auto t = std::make_shared<Transfer>();
  if (auto ready = detail::setup_transfer(*t, request, impl_->config); !ready) {
    return util::fail(detail::describe_client_error(request.url, ready.error()));
  }
  if (stop.stop_requested()) {
    return util::fail(detail::describe_client_error(request.url, "request cancelled"));
  }
  if (!impl_->submit(t)) {
    return util::fail(detail::describe_client_error(request.url, "the HTTP client was shut down"));
  }
  {
    // Registered after `submit`, which sets the id. If the stop came in between, the callback runs
    // right here; its destructor waits for a callback running on another thread, so `impl` is not
    // used after this block.
    std::stop_callback on_stop(stop, [impl = impl_.get(), id = t->id] { impl->cancel(id); });
    std::unique_lock lock(t->mutex);
    t->done_cv.wait(lock, [&] { return t->done; });
  }
  if (t->failure.empty() && t->code == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->response.status = static_cast<int>(code);
    return std::move(t->response);
  }
  // Once the head is there, a broken body still gives a response, with the reason in `body_error`;
  // a transfer refused by the sink is an error instead.
  if (t->failure.empty() && t->head_complete && !t->sink_refused) {
    t->response.body_error = detail::describe_failure(*t);
    return std::move(t->response);
  }
  return util::fail(detail::describe_failure(*t));
}

}  // namespace kelo::net
