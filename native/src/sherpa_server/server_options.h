// The server's command line, read the way the upstream sherpa-onnx programs read theirs:
// "--name=value" options (a "_" in a name counts as "-"; a switch alone means true) up to the first
// other argument or a lone "--". Pure: the outcome says what to print and how to exit, so every
// case can be checked without starting anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sherpa_server/recognizer_config.h"

namespace kelo::sherpa_server {

struct ServerOptions {
  int port = 6006;
  int num_io_threads = 1;
  int num_work_threads = 3;
  int max_batch_size = 5;
  float max_utterance_length = 300.0f;  // seconds
  std::string log_file = "./log.txt";
  RecognizerSettings recognizer;
};

struct ParsedCommandLine {
  std::optional<ServerOptions> options;  // present: serve with them
  int exit_code = 0;                     // otherwise: print `message` on standard error, exit
  std::string message;
};

// `args` are the arguments after the program's name.
ParsedCommandLine parse_server_options(const std::vector<std::string>& args);

std::string server_usage();

}  // namespace kelo::sherpa_server
