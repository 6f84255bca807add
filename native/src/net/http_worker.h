// Internal to the HTTP client: the worker that drives every transfer of one client through one
// multi handle. Callers hand it prepared transfers and ask it, by id, to drop or resume one; only
// the worker thread touches the handles.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/http_transfer.h"
#include "util/named_thread.h"

namespace kelo::net {

struct HttpClient::Impl {
  HttpClientConfig config;
  std::mutex mutex;  // guards everything below and the multi handle's replacement
  CURLM* multi = nullptr;
  std::deque<std::shared_ptr<detail::Transfer>> pending;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> resumes;  // paused streams whose reader made room
  bool stopping = false;
  std::uint64_t next_id = 1;
  util::NamedThread worker;

  ~Impl();
  CURLM* new_multi() const;
  void wake_locked();
  // Ends a transfer for whoever waits on it.
  static void complete(const std::shared_ptr<detail::Transfer>& t, CURLcode code,
                       std::string failure);

  // Ends the transfer an unexpected failure interrupted, for whoever waits on it.
  static void drop_in_hand(CURLM* m,
                           std::map<std::uint64_t, std::shared_ptr<detail::Transfer>>& active,
                           const std::shared_ptr<detail::Transfer>& t, std::string failure);
  // Gives the transfer an id and queues it; false when the client is shutting down.
  bool submit(const std::shared_ptr<detail::Transfer>& t);
  // Removes the transfer at once; it completes as "request cancelled".
  void cancel(std::uint64_t id);
  // Lets a paused transfer go on.
  void resume(std::uint64_t id);

  void run(std::stop_token stop);
};

}  // namespace kelo::net
