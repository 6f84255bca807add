/*
 * Turns a request into a configured libcurl easy handle, takes in the response through callbacks
 * and puts a failure into words. setup_transfer checks the location, then hangs headers, body and
 * callbacks on the Transfer; libcurl keeps pointers into it, so it must outlive the handle.
 * on_header gathers the head and on_body sends the bytes to the stream buffer, the sink or the
 * response body. For a stream both share state with the reader under the mutex and wake it through
 * done_cv.
 */
#include "net/http_transfer.h"

#include <algorithm>
#include <cstring>

#include "util/os_error.h"
#include "util/secret.h"

namespace kelo::net::detail {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// 8388608 gives "8 MiB" while 1500000 stays "1500000 bytes"; nothing is rounded, so the text
// states the exact limit.
std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Every callback runs on the worker thread inside libcurl: nothing may leave it by exception (it
// would tear through libcurl's frames and end the worker). A failure ends this transfer alone.
template <typename Body>
size_t guarded_callback(Transfer& t, size_t failed, Body&& body) noexcept {
  // The failed argument is the value libcurl takes as an error from that kind of callback:
  // CURL_WRITEFUNC_ERROR for a body, 0 for a header line.
  try {
    return body();
  } catch (const std::exception& e) {
    t.refusal = std::string("internal error: ") + e.what();
  } catch (...) {
    t.refusal = "internal error: unknown exception";
  }
  return failed;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  return guarded_callback(t, CURL_WRITEFUNC_ERROR, [&]() -> size_t {
    if (t.streaming) {
      std::unique_lock lock(t.mutex);
      // The empty test lets a piece larger than the whole capacity through, as an empty buffer has
      // no more room to gain. With capacity 100, 60 bytes held and 50 arriving, 110 exceeds 100
      // and the transfer pauses.
      if (!t.stream_buffer.empty() && t.stream_buffer.size() + n > t.stream_capacity) {
        // libcurl keeps this piece and offers it again once the reader made room.
        t.stream_paused = true;
        lock.unlock();
        // A reader gathering a fuller chunk must learn of the pause, since no more bytes come
        // until it empties the buffer.
        t.done_cv.notify_all();
        return CURL_WRITEFUNC_PAUSE;
      }
      t.stream_buffer.append(data, n);
      // Read under the lock, because next_chunk changes stream_wake_at: 1 to be woken by any byte,
      // the chunk size while gathering.
      const bool wake = t.stream_buffer.size() >= t.stream_wake_at;
      lock.unlock();
      if (wake) t.done_cv.notify_all();
      return n;
    }
    if (t.body_sink) {
      bool taken = false;
      try {
        taken = t.body_sink(std::string_view(data, n));
      } catch (...) {
        t.sink_refused = true;
        throw;
      }
      if (!taken) {
        t.sink_refused = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return n;
    }
    std::string& body = t.response.body;
    // Compares with the room left, so the sum cannot wrap around: a limit of 100 with 90 held
    // leaves 10, and a piece of 20 is refused.
    if (n > t.max_body_bytes - std::min(t.max_body_bytes, body.size())) {
      t.refusal = "Response body exceeds " + describe_size(t.max_body_bytes);
      return CURL_WRITEFUNC_ERROR;
    }
    // Grown geometrically, but never past the limit: the buffer stays within it.
    if (body.size() + n > body.capacity()) {
      // For a limit of 70, capacity 40, 40 held and 10 arriving, doubling asks for 80 and the
      // limit cuts it to 70. The check above guarantees that this still holds the new bytes.
      body.reserve(std::min(std::max(body.size() + n, 2 * body.capacity()), t.max_body_bytes));
    }
    body.append(data, n);
    return n;
  });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Any count other than n tells libcurl to fail the transfer.
  return guarded_callback(t, 0, [&]() -> size_t {
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response head (after a 100 Continue, for instance) replaces the previous one.
      t.response.headers.clear();
      t.head_complete = false;
    } else if (trim_line(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx heads also end in a blank line but are not the answer, so they set neither the
      // status nor head_ready.
      if (code >= 200) {
        t.head_complete = true;
        t.response.status = static_cast<int>(code);
        // The reader gets its own copy of the headers, because the worker may still change
        // response.headers. head_ready is not reset here, so the head is published once.
        if (t.streaming && !t.head_ready) {
          {
            std::lock_guard lock(t.mutex);
            t.head_ready = true;
            t.head_status = static_cast<int>(code);
            t.head_headers = t.response.headers;
          }
          t.done_cv.notify_all();
        }
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t.response.headers.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                      std::string(trim_line(line.substr(colon + 1))));
    }
    return n;
  });
}

// Returning 0 once offset reaches the size tells libcurl that the part is complete. offset must
// not pass the size, or the subtraction would wrap; seek_shared upholds that.
size_t read_shared(char* buffer, size_t size, size_t count, void* user) {
  auto& r = *static_cast<SharedReader*>(user);
  const size_t n = std::min(size * count, r.data->size() - r.offset);
  std::memcpy(buffer, r.data->data() + r.offset, n);
  r.offset += n;
  return n;
}

// libcurl seeks when it has to send the body again. The sign is tested before the cast, and an
// offset equal to the size is valid: nothing is left to read.
int seek_shared(void* user, curl_off_t offset, int origin) {
  auto& r = *static_cast<SharedReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r.data->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r.offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

}  // namespace kelo::net::detail

namespace kelo::net {

util::Result<UrlOrigin> parse_url_origin(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return util::fail("out of memory");
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return util::fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle, CURLUPART_HOST, &host, 0);
  // Copied before the frees, as both texts were allocated by libcurl; a part it could not supply
  // stays null and becomes an empty string.
  UrlOrigin origin{scheme ? scheme : "", host ? host : ""};
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return origin;
}

}  // namespace kelo::net

namespace kelo::net::detail {

// The scheme and host of a location, through libcurl's own parser.
util::Status check_location(const std::string& url) {
  auto origin = parse_url_origin(url);
  if (!origin) return util::fail(origin.error());
  const std::string& scheme_text = origin->scheme;
  const std::string& host_text = origin->host;
  if (scheme_text == "https") return util::ok_status();
  if (scheme_text == "http") {
    if (is_loopback_host(host_text)) return util::ok_status();
    return util::fail("plain http is refused for a host that is not on this machine");
  }
  return util::fail("unsupported URL scheme '" + scheme_text + "'");
}

namespace {

std::string loopback_bypass_list() { return "localhost,127.0.0.0/8,::1"; }

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Readable words for the kind of failure: the error classification looks for them.
std::string kind_of(CURLcode code, bool via_proxy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns error";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "proxy error";
    case CURLE_COULDNT_CONNECT:
      return via_proxy ? "proxy connection error" : "connection error";
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timed out";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return via_proxy ? "connection error via proxy" : "connection error";
    // Reached when a callback refused without leaving a text in refusal, as a sink returning false
    // does.
    case CURLE_WRITE_ERROR:
      return "response body refused";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid URL";
    default:
      break;
  }
  if (is_tls_error(code)) return "tls error";
  return "request error";
}

}  // namespace

// The handle goes first, as it still refers to the mime tree and the header list. The list does
// not record which lines are sensitive, so all are zeroed before it is freed.
Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (mime != nullptr) curl_mime_free(mime);
  for (curl_slist* h = headers; h != nullptr; h = h->next) {
    util::secure_zero(h->data, std::strlen(h->data));
  }
  curl_slist_free_all(headers);
}

// Call it once per Transfer, since easy is simply overwritten. After a failure the Transfer holds
// what was built so far, and its destructor frees that.
util::Status setup_transfer(Transfer& t, const HttpRequest& request,
                            const HttpClientConfig& config) {
  t.url = request.url;
  if (auto checked = check_location(request.url); !checked) return checked;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return util::fail("could not create a transfer handle");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a normal response; HttpClient::open follows it itself, checking each
  // location and dropping credentials when the origin changes.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Keeps a proxy's reply to CONNECT away from on_header, which would take it for the head of the
  // response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  t.body_sink = request.body_sink;
  t.max_body_bytes = request.max_body_bytes;

  if (config.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connect_timeout->count()));
  }
  // The request's own limit wins over the client's; it spans the whole transfer, body included.
  if (const auto total = request.timeout ? request.timeout : config.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  }
  if (config.tcp_keepalive_idle) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE,
                     static_cast<long>(config.tcp_keepalive_idle->count()));
  }
  if (config.pool_idle_timeout) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(config.pool_idle_timeout->count()));
  }
  if (!config.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file.c_str());

  // kDefault leaves libcurl to its proxy environment variables, whereas the empty string for kNone
  // turns those off too.
  switch (config.proxy_mode) {
    case ProxyMode::kDefault:
      break;
    case ProxyMode::kNone:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyMode::kExplicit:
      curl_easy_setopt(e, CURLOPT_PROXY, config.proxy.c_str());
      t.via_proxy = true;
      break;
  }
  std::string bypass = config.loopback_bypasses_proxy ? loopback_bypass_list() : std::string();
  if (!config.proxy_bypass.empty()) {
    if (!bypass.empty()) bypass += ',';
    bypass += config.proxy_bypass;
  }
  // Set only when there is something to list, as the option overrides the no_proxy environment
  // variable.
  if (!bypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
  // The flag chooses the words in kind_of; the bypass itself is done by libcurl. It is cleared for
  // a loopback host so that a failure there is not blamed on the proxy.
  if (t.via_proxy) {
    CURLU* u = curl_url();
    char* host = nullptr;
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      if (config.loopback_bypasses_proxy && is_loopback_host(host)) t.via_proxy = false;
    }
    curl_free(host);
    curl_url_cleanup(u);
  }

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "Content-Type")) has_content_type = true;
    std::string line;
    // Reserving the full size avoids a regrowth, which would leave an unwiped copy of a secret in
    // freed memory; 2 is for ": ".
    line.reserve(h.name.size() + 2 + h.value.size());
    line.append(h.name).append(": ").append(h.value);
    // On failure the append returns null and leaves the list as it was, so t.headers keeps it for
    // the destructor.
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (h.sensitive) util::wipe_secret(line);  // libcurl keeps its own copy, wiped with the list
    if (next == nullptr) return util::fail("out of memory");
    t.headers = next;
  }
  if (request.body && !request.body_content_type.empty() && !has_content_type) {
    t.headers =
        curl_slist_append(t.headers, ("Content-Type: " + request.body_content_type).c_str());
  }
  // No "Expect: 100-continue" round trip before large uploads.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  if (!request.form.empty()) {
    t.mime = curl_mime_init(e);
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.data) {
        // libcurl keeps the bare pointer, so each reader lives on the heap and its address holds
        // when the vector grows. The free callback is null because t.readers owns the reader.
        auto reader = std::make_unique<SharedReader>(SharedReader{part.data, 0});
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.data->size()), read_shared, seek_shared,
                          nullptr, reader.get());
        t.readers.push_back(std::move(reader));
      } else {
        curl_mime_data(p, "", 0);
      }
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK) {
        return util::fail("invalid content type '" + *part.content_type + "'");
      }
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
  } else if (request.body) {
    // libcurl does not copy POSTFIELDS, so the Transfer shares ownership of the bytes. The
    // explicit size lets them contain zero bytes.
    t.body = request.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->data());
  } else if (request.method == "POST") {
    // For a POST without fields libcurl would fetch the body from its read callback, by default
    // standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  if (request.method == "GET" && request.form.empty() && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    // Replaces just the method word: a PUT with a body is still sent by the POST options set
    // above. A GET with a body or form ends up here too.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return util::ok_status();
}

std::string describe_client_error(std::string_view url, std::string_view cause) {
  std::string out = "error sending request for url (";
  out += url;
  out += "): ";
  out += cause;
  return out;
}

std::string describe_failure(const Transfer& t) {
  // Cancel and shutdown come first, then a callback's refusal; libcurl's code speaks last, because
  // after a refusal it would tell of a mere write error.
  if (!t.failure.empty()) return describe_client_error(t.url, t.failure);
  if (!t.refusal.empty()) {
    if (t.head_complete)
      return "error reading response body from url (" + t.url + "): " + t.refusal;
    return describe_client_error(t.url, t.refusal);
  }
  std::string cause = kind_of(t.code, t.via_proxy);
  cause += ": ";
  cause += kHttpClientErrorMarker;
  const std::string summary = curl_easy_strerror(t.code);
  cause += summary;
  // The buffer can hold more detail than the general text, and is left out when empty or identical
  // to it.
  if (t.error_buffer[0] != '\0' && summary != t.error_buffer) {
    cause += " (";
    cause += t.error_buffer;
    cause += ')';
  }
  if (t.os_errno != 0) {
    cause += "; ";
    cause += util::os_error_text(static_cast<int>(t.os_errno));
  }
  if (t.head_complete) return "error reading response body from url (" + t.url + "): " + cause;
  return describe_client_error(t.url, cause);
}

}  // namespace kelo::net::detail
