/*
 * Reads the command line into ServerOptions, or into a message and an exit code when the server
 * should not start. parse_server_options splits each argument into name and value and looks the
 * name up in a table of setters, which check the text and write it into the options being built.
 * The loop ends early at a bad option, at --help, or where positional arguments begin. The
 * server's own numbers are checked for range after it, so defaults go through the same test as
 * given values.
 */
#include "sherpa_server/server_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace kelo::sherpa_server {

namespace {

constexpr int kUsageExit = 1;      // no options at all, or positional arguments
constexpr int kInvalidExit = 255;  // a bad option or value

using Setter = std::function<bool(const std::string& value, bool has_value)>;

// The whole text has to be a number that fits an int: "12x" stops before the end, "99999999999" is
// out of range, and from_chars takes neither leading spaces nor a plus sign. The target is left
// alone on failure.
bool read_int(const std::string& text, int& out) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  out = value;
  return true;
}

bool read_float(const std::string& text, float& out) {
  // strtof would skip leading spaces, so they are refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // Text left over, as in "1.5s", is refused, and so are "nan", "inf" and numbers too large for a
  // float, which strtof turns into infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// A bare --debug means true, whereas --debug= has a value, an empty one, and is refused. Case does
// not matter: TRUE, T and 1 read as true.
bool read_bool(const std::string& text, bool has_value, bool& out) {
  if (!has_value) {
    out = true;
    return true;
  }
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "t" || lower == "1") {
    out = true;
  } else if (lower == "false" || lower == "f" || lower == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

// The setter keeps a reference, so target must outlive it. A missing value is refused, since
// --port alone gives no number.
Setter int_option(int& target) {
  return [&target](const std::string& v, bool has) { return has && read_int(v, target); };
}
Setter float_option(float& target) {
  return [&target](const std::string& v, bool has) { return has && read_float(v, target); };
}
Setter text_option(std::string& target) {
  return [&target](const std::string& v, bool has) {
    // Only a missing equals sign is refused; --log-file= is accepted and sets an empty text.
    if (!has) return false;
    target = v;
    return true;
  };
}

// Names are spelled with dashes, as the parser turns underscores into dashes before the lookup.
// The setters write into o, so the table may be used only while o stays where it is.
std::map<std::string, Setter> option_table(ServerOptions& o) {
  RecognizerSettings& r = o.recognizer;
  return {
      {"port", int_option(o.port)},
      {"num-io-threads", int_option(o.num_io_threads)},
      {"num-work-threads", int_option(o.num_work_threads)},
      {"max-batch-size", int_option(o.max_batch_size)},
      {"max-utterance-length", float_option(o.max_utterance_length)},
      {"log-file", text_option(o.log_file)},
      {"encoder", text_option(r.encoder)},
      {"decoder", text_option(r.decoder)},
      {"joiner", text_option(r.joiner)},
      {"tokens", text_option(r.tokens)},
      {"sample-rate", int_option(r.sample_rate)},
      {"feat-dim", int_option(r.feature_dim)},
      {"num-threads", int_option(r.num_threads)},
      {"provider", text_option(r.provider)},
      {"model-type", text_option(r.model_type)},
      {"decoding-method", text_option(r.decoding_method)},
      {"max-active-paths", int_option(r.max_active_paths)},
      {"hotwords-file", text_option(r.hotwords_file)},
      {"hotwords-score", float_option(r.hotwords_score)},
      {"blank-penalty", float_option(r.blank_penalty)},
      {"debug", [&r](const std::string& v, bool has) { return read_bool(v, has, r.debug); }},
  };
}

// Leaves options unset, which is how main knows to print the message and exit with the code.
ParsedCommandLine stop(int code, std::string message) {
  ParsedCommandLine out;
  out.exit_code = code;
  out.message = std::move(message);
  return out;
}

// The server's own numbers; the recognizer's are checked by the library.
std::string server_numbers_error(const ServerOptions& o) {
  if (o.port < 1 || o.port > 65535) return "--port must be from 1 to 65535";
  if (o.num_io_threads < 1) return "--num-io-threads must be at least 1";
  if (o.num_work_threads < 1) return "--num-work-threads must be at least 1";
  if (o.max_batch_size < 1) return "--max-batch-size must be at least 1";
  // Written as a negation so that NaN would fail too.
  if (!(o.max_utterance_length > 0.0f)) return "--max-utterance-length must be above 0";
  return "";
}

}  // namespace

ParsedCommandLine parse_server_options(const std::vector<std::string>& args) {
  if (args.empty()) return stop(kUsageExit, server_usage());
  ServerOptions options;
  // The setters change options as the loop goes, so an option given twice keeps its last value.
  const auto table = option_table(options);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) break;
    const auto equals = arg.find('=');
    // For --num_threads=4 the equals sign is at 13, so 11 characters from 2 on give num_threads,
    // which then becomes num-threads. Only the first equals sign splits, so a value may contain
    // more of them.
    std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::replace(name.begin(), name.end(), '_', '-');
    const bool has_value = equals != std::string::npos;
    const std::string value = has_value ? arg.substr(equals + 1) : std::string();
    if (name == "help") return stop(0, server_usage());
    const auto option = table.find(name);
    if (option == table.end()) {
      return stop(kInvalidExit, server_usage() + "\nInvalid option " + arg + "\n");
    }
    if (!option->second(value, has_value)) {
      return stop(kInvalidExit, "Invalid value for option --" + name + ": '" + value + "'\n");
    }
  }
  if (i < args.size()) return stop(kUsageExit, server_usage());
  if (const std::string error = server_numbers_error(options); !error.empty()) {
    return stop(kInvalidExit, error + "\n");
  }
  ParsedCommandLine out;
  out.options = std::move(options);
  return out;
}

// The defaults in parentheses are plain text, so a changed default in the options structs needs
// changing here too.
std::string server_usage() {
  return "Offline speech recognition server over WebSocket, on 127.0.0.1 only.\n"
         "\n"
         "Usage: sherpa-onnx-offline-websocket-server --encoder=<file> --decoder=<file> \\\n"
         "         --joiner=<file> --tokens=<file> [options]\n"
         "\n"
         "A client sends binary messages forming one byte stream per utterance: the sample rate\n"
         "and the byte count as little-endian 32-bit integers, then that many bytes of\n"
         "little-endian 32-bit float samples; each utterance is answered with one text message\n"
         "holding the JSON result. The text message \"Done\" ends the session.\n"
         "\n"
         "Options (--name=value):\n"
         "  --port                  port to listen on (6006)\n"
         "  --num-io-threads        threads for network input and output (1)\n"
         "  --num-work-threads      threads that decode, one utterance each at a time (3)\n"
         "  --max-batch-size        accepted for compatibility; each worker decodes one (5)\n"
         "  --max-utterance-length  longest utterance in seconds (300)\n"
         "  --log-file              the access log, appended to (./log.txt)\n"
         "  --encoder, --decoder, --joiner, --tokens  the transducer model's files\n"
         "  --sample-rate           sample rate the features are computed at (16000)\n"
         "  --feat-dim              feature dimension; a NeMo model's own wins (80)\n"
         "  --num-threads           inference threads per decode (2)\n"
         "  --provider              cpu, cuda or directml (cpu)\n"
         "  --model-type            the model's kind (nemo_transducer)\n"
         "  --decoding-method       greedy_search or modified_beam_search (greedy_search)\n"
         "  --max-active-paths      paths kept by modified_beam_search (4)\n"
         "  --hotwords-file, --hotwords-score (1.5), --blank-penalty (0)\n"
         "  --debug                 print the configuration and the model's metadata\n"
         "  --help                  print this text\n";
}

}  // namespace kelo::sherpa_server
