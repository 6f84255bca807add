// Kelo's Parakeet server: the sherpa-onnx offline WebSocket server's command line, protocol, close
// codes and log lines, built on the sherpa-onnx C API library beside it. The model is loaded before
// the port is opened, so a client that connects finds it ready.
#include <malloc.h>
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

// Audio from this length on leaves enough freed memory in the decoding threads' malloc arenas
// (the library's copies, features and encoder output: several times the samples) that it is worth
// handing back to the system at once; a 10-minute request's trim takes about 15 ms.
constexpr double kTrimAfterSeconds = 30.0;

bool is_long(const AudioRequest& request) {
  return request.sample_rate > 0 &&
         static_cast<double>(request.count) >=
             kTrimAfterSeconds * static_cast<double>(request.sample_rate);
}

// Logged and answered with an empty result: a failed decode must not end the server.
std::string decode_or_empty(const Recognizer& recognizer, AudioRequest request) {
  log_line(kDecodePlace, "size: 1");
  const bool trim = is_long(request);
  std::string json = kEmptyResultJson;
  try {
    json = recognizer.decode(std::move(request));
  } catch (const std::exception& e) {
    log_line(kDecodeFailedPlace, std::string("Failed to decode an utterance: ") + e.what());
  } catch (...) {
    log_line(kDecodeFailedPlace, "Failed to decode an utterance: unknown error");
  }
  // Otherwise an idle server keeps what its longest decodes needed, per worker thread.
  if (trim) ::malloc_trim(0);
  return json;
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
      transport,
      [&model](AudioRequest request) { return decode_or_empty(model, std::move(request)); },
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
