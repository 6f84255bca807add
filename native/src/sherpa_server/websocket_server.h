// The WebSocket transport (Boost.Beast, the only Beast translation unit of the server): listens on
// 127.0.0.1 only, reads each connection's binary stream into a RequestAssembler, hands complete
// utterances to the decoding workers (one at a time per connection, so replies keep their order)
// and writes each result back as one text message, reading no more from a connection while a few
// of its replies wait to be written; closes as the assembler or a text message says. Logs "Number of active connections" on every open and close, and the access log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sherpa_server/request_assembler.h"
#include "sherpa_server/server_log.h"
#include "util/result.h"

namespace kelo::sherpa_server {

struct TransportSettings {
  int port = 6006;
  int io_threads = 1;
  int work_threads = 3;
  float max_utterance_seconds = 300.0f;
};

// Turns one utterance into the JSON text of its reply; called on a decoding worker, which hands
// the request over, so its samples can go as soon as they are no longer needed.
using DecodeFunction = std::function<std::string(AudioRequest)>;

class WebSocketServer {
 public:
  // Binds and listens; fails with a readable text when the port cannot be had.
  static util::Result<std::unique_ptr<WebSocketServer>> listen(const TransportSettings& settings,
                                                               DecodeFunction decode,
                                                               AccessLog& access_log);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Serves until the process ends.
  void run();

  struct Impl;

 private:
  explicit WebSocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::sherpa_server
