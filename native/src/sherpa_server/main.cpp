// Kelo's Parakeet server: the sherpa-onnx offline WebSocket server's command line, protocol, close
// codes and log lines, built on the sherpa-onnx C API library beside it. The model is loaded before
// the port is opened, so a client that connects finds it ready.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "sherpa_server/recognizer.h"
#include "sherpa_server/server_log.h"
#include "sherpa_server/server_options.h"
#include "sherpa_server/websocket_server.h"

namespace {

using namespace kelo::sherpa_server;

constexpr int kFailure = 255;

std::string command_line_text(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text;
}

// Logged and answered with an empty result: a failed decode must not end the server.
std::string decode_or_empty(const Recognizer& recognizer, const AudioRequest& request) {
  log_line(kDecodePlace, "size: 1");
  try {
    return recognizer.decode(request.sample_rate, request.samples.get(), request.count);
  } catch (const std::exception& e) {
    log_line(kDecodeFailedPlace, std::string("Failed to decode an utterance: ") + e.what());
  } catch (...) {
    log_line(kDecodeFailedPlace, "Failed to decode an utterance: unknown error");
  }
  return kEmptyResultJson;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  log_line(kCommandLinePlace, command_line_text(argc, argv));
  const ParsedCommandLine parsed =
      parse_server_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    write_whole(parsed.exit_code == 0 ? STDOUT_FILENO : STDERR_FILENO, parsed.message);
    return parsed.exit_code;
  }
  const ServerOptions& options = *parsed.options;

  if (auto version = checked_library_version(); !version) {
    log_line(kErrorPlace, version.error());
    return kFailure;
  }
  auto recognizer = Recognizer::create(options.recognizer);
  if (!recognizer) {
    log_line(kErrorPlace, recognizer.error());
    return kFailure;
  }

  AccessLog access_log(options.log_file);
  const TransportSettings transport{options.port, options.num_io_threads, options.num_work_threads,
                                    options.max_utterance_length};
  const Recognizer& model = **recognizer;
  auto server = WebSocketServer::listen(
      transport, [&model](const AudioRequest& request) { return decode_or_empty(model, request); },
      access_log);
  if (!server) {
    log_line(kErrorPlace, server.error());
    return kFailure;
  }
  log_line(kStartedPlace, "Started!");
  log_line(kListeningPlace, "Listening on: " + std::to_string(options.port));
  log_line(kWorkThreadsPlace,
           "Number of work threads: " + std::to_string(options.num_work_threads));
  (*server)->run();
  return 0;
}
