// A loopback HTTP server (cpp-httplib) standing in for a cloud service or engine in tests. It
// records every request it receives (headers, raw body, multipart parts in order, the peer address)
// and lets the test answer each one.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string remote_addr;
  int remote_port = 0;
  httplib::Headers headers;
  std::string body;
  std::vector<RecordedPart> parts;
  bool multipart = false;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class StubHttpServer {
 public:
  using Responder = std::function<void(const RecordedRequest&, httplib::Response&)>;

  // Without keep_alive every answer closes its connection, so a client that outlives the stub never
  // holds the server's shutdown up on an idle pooled connection.
  explicit StubHttpServer(Responder responder, const std::string& host = "127.0.0.1",
                          bool keep_alive = false)
      : responder_(std::move(responder)), host_(host) {
    if (!keep_alive) server_.set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      RecordedRequest rec = describe(req);
      if (req.is_multipart_form_data()) {
        rec.multipart = true;
        reader(
            [&](const httplib::MultipartFormData& file) {
              rec.parts.push_back({file.name, file.filename, file.content_type, {}});
              return true;
            },
            [&](const char* data, size_t len) {
              rec.parts.back().content.append(data, len);
              return true;
            });
      } else {
        reader([&](const char* data, size_t len) {
          rec.body.append(data, len);
          return true;
        });
      }
      answer(rec, res);
    };
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      answer(describe(req), res);
    });
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("stub server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~StubHttpServer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return base_url() + path; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // For responders that hold a request open: waits until release() (or the server's end) or the
  // time-out, whichever comes first.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    release_cv_.wait_for(lock, limit, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_cv_.notify_all();
  }
  // Waits until at least n requests have arrived.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return arrived_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  static RecordedRequest describe(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.remote_addr = req.remote_addr;
    rec.remote_port = req.remote_port;
    rec.headers = req.headers;
    return rec;
  }

  void answer(const RecordedRequest& rec, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
    }
    arrived_cv_.notify_all();
    responder_(rec, res);
  }

  Responder responder_;
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable release_cv_;
  std::condition_variable arrived_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
};

}  // namespace kelo::testing
