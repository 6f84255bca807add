// Shared pieces of the cloud-call tests: a scripted loopback stub that answers per path, a WAV
// file, endpoints on the stub and a way to read what the calls logged.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engines/cloud/ai_client.h"
#include "net/api_clients.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace kelo::testing {

struct Reply {
  int status = 200;
  std::string body;
  bool cut_off = false;  // announce more bytes than are sent (the body must not be empty)
  bool hold = false;     // answer only when the stub is released
};

inline Reply json(std::string body, int status = 200) { return {status, std::move(body)}; }
inline Reply whisper_text(const std::string& text) { return json(R"({"text":")" + text + R"("})"); }
inline Reply chat_text(const std::string& text) {
  return json(R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("}}]})");
}
inline Reply gemini_text(const std::string& text) {
  return json(R"({"candidates":[{"content":{"parts":[{"text":")" + text +
              R"("}],"role":"model"}}]})");
}

// Answers each path from its queue; the last reply of a queue repeats. Unknown paths get 404.
class ScriptedService {
 public:
  ScriptedService()
      : stub_([this](const RecordedRequest& rec, httplib::Response& res) { answer(rec, res); }) {}

  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = replies_[path];
    for (auto& r : replies) queue.push_back(std::move(r));
  }

  StubHttpServer& stub() { return stub_; }
  std::vector<RecordedRequest> requests() const { return stub_.requests(); }

  engines::CloudEndpoints endpoints() const {
    engines::CloudEndpoints e;
    e.openai = e.groq = e.hugging_face = e.gemini = stub_.base_url();
    e.custom_default = stub_.base_url() + "/v1/openai";
    return e;
  }

 private:
  void answer(const RecordedRequest& rec, httplib::Response& res) {
    Reply reply{404, R"({"error":"no script"})"};
    {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(rec.path);
      if (it != replies_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (reply.hold) stub_.hold();
    res.status = reply.status;
    if (reply.cut_off) {
      const std::string head = reply.body.empty() ? std::string("{") : reply.body;
      res.set_content_provider(head.size() + 100, "application/json",
                               [head](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(head.data(), head.size());
                                 return true;
                               });
      return;
    }
    res.set_content(reply.body, "application/json");
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> replies_;
  StubHttpServer stub_;
};

// A call's outcome as one comparable text, for table rows that give a text or (without one) an
// error: "text: ..." or "error: ...".
inline std::string outcome(const util::Result<std::string>& result) {
  return result ? "text: " + result.value() : "error: " + result.error();
}
inline std::string outcome(const std::optional<std::string>& text, const std::string& error) {
  return text ? "text: " + *text : "error: " + error;
}

// A small 16 kHz mono 16-bit WAV file in a private folder.
inline std::string make_test_wav(const TempDir& dir, std::size_t samples = 1600) {
  const auto path = (dir / "recording.wav").string();
  write_pcm16_wav(path, samples, 16000, 1,
                  [](std::size_t i) { return static_cast<std::int16_t>((i * 37) & 0xFFFF); });
  return path;
}

// What the process logger wrote since the marker `before` was taken.
class LogWindow {
 public:
  LogWindow() : before_(flush_test_log().size()) {}
  std::string lines() const {
    const std::string all = flush_test_log();
    return all.size() > before_ ? all.substr(before_) : std::string();
  }

 private:
  std::size_t before_;
};

// A cloud call against the scripted stub: a WAV file, the stub's endpoints, a runtime and the
// shared API client; requests carry `key`.
struct CloudCallFixture {
  explicit CloudCallFixture(std::string key) : key(std::move(key)) {}

  std::string key;
  TempDir dir;
  std::string wav_path = make_test_wav(dir);
  ScriptedService service;
  engines::CloudEndpoints endpoints = service.endpoints();
  util::Runtime runtime;
  std::shared_ptr<kelo::net::HttpClient> client =
      kelo::net::HttpClient::build(kelo::net::api_client_config()).value();

  engines::CloudTranscriptionRequest request(kelo::settings::ApiProvider provider,
                                             bool post_process = true) const {
    engines::CloudTranscriptionRequest r;
    r.api_key = key;
    r.wav_path = wav_path;
    r.provider = provider;
    r.post_process = post_process;
    return r;
  }
  engines::CloudCallOptions options() const {
    engines::CloudCallOptions o;
    o.endpoints = &endpoints;
    o.client = client;
    return o;
  }
  util::Result<std::string> run(const engines::CloudTranscriptionRequest& r,
                                std::stop_token stop = {}) {
    return engines::transcribe_with_cloud_provider(runtime, r, stop, options());
  }
  std::string wav_bytes() const { return read_file(wav_path); }
};

}  // namespace kelo::testing
