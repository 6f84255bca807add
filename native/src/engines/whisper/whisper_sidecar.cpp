/*
 * Runs the whisper.cpp command-line program once per WAV file and returns its trimmed stdout as
 * the transcript. A run first locates the program and checks the model, then builds the arguments,
 * library path and time-out, and hands the finished command to a general child runner. That runner
 * drains both pipes on reader threads while it polls for the exit, so output and status come back
 * together. The time-out grows with the audio length, read from the WAV header, and with the model
 * name. Failures at each stage come back as error text, and no state is kept between runs.
 */
#include "engines/whisper/whisper_sidecar.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engines/support/child_support.h"
#include "engines/support/model_verification.h"
#include "engines/support/sidecar_output.h"
#include "engines/whisper/whisper_models.h"
#include "engines/whisper/whisper_paths.h"
#include "util/text_util.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

struct PromptRow {
  std::string_view code;
  std::string_view sentence;
};

// The first row doubles as the fallback for languages without a match, so it must stay first. The
// order of the others is free. The lookup only considers codes of two bytes, so a longer code
// added here would never be found.
constexpr PromptRow kPromptSentences[] = {
    {"ru", "Привет, вот пример грамотной диктовки: с точками, запятыми и верным регистром."},
    {"en",
     "Hello, here is a clean dictation sample: with periods, commas, and proper capitalization."},
    {"de",
     "Hallo, hier ist eine saubere Diktatprobe: mit Punkten, Kommas und korrekter "
     "Großschreibung."},
    {"es", "Hola, este es un ejemplo de dictado claro: con puntos, comas y mayúsculas correctas."},
    {"fr",
     "Bonjour, voici un exemple de dictée claire : avec des points, des virgules et des "
     "majuscules correctes."},
    {"it", "Ciao, ecco un esempio di dettatura chiara: con punti, virgole e maiuscole corrette."},
    {"zh", "你好，这是一个标点和大小写规范的听写示例。"},
    {"pt", "Olá, este é um exemplo de ditado claro: com pontos, vírgulas e maiúsculas corretas."},
    {"tr", "Merhaba, noktaları, virgülleri ve doğru büyük harfleri olan düzgün bir dikte örneği."},
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Only A to Z change; bytes of multi-byte UTF-8 characters pass through untouched, whatever
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before the shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int. Example: 80 3E 00 00 gives 0x3E80, which is 16000.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Whole seconds of a WAV file from its header (frames rounded up), or 0 when it cannot be read.
std::uint64_t wav_duration_secs(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return 0;
  // Bytes 4 to 7 hold the RIFF size, which is not looked at; the walk below goes by the chunk
  // sizes alone.
  if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE") {
    return 0;
  }
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_format = false;
  unsigned char chunk[8];
  // Walks the chunks by their 8-byte headers: a four-letter id, then the little-endian size of the
  // body. Running out of file before a "data" chunk ends the loop and gives 0.
  while (in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
    const std::string_view id(reinterpret_cast<char*>(chunk), 4);
    const std::uint32_t size = le32(chunk + 4);
    if (id == "fmt ") {
      unsigned char format[16];
      if (size < sizeof format || !in.read(reinterpret_cast<char*>(format), sizeof format))
        return 0;
      channels = le16(format + 2);
      rate = le32(format + 4);
      bits = le16(format + 14);
      have_format = true;
      // Skips what is left of a longer format chunk, plus the pad byte that RIFF puts after an
      // odd-sized body. A size of 18 skips 2 bytes, a size of 16 none.
      in.seekg(static_cast<std::streamoff>(size - sizeof format + (size & 1)), std::ios::cur);
    } else if (id == "data") {
      // The format has to come before the data, and zero channels or bits would lead to a division
      // by zero below.
      if (!have_format || channels == 0 || bits == 0) return 0;
      // Rounds up to whole bytes, so 12-bit samples count as 2 bytes each.
      const std::uint64_t bytes_per_sample = (bits + 7) / 8;
      const std::uint64_t samples = size / bytes_per_sample;
      const std::uint64_t frames = samples / channels;
      const std::uint64_t divisor = rate == 0 ? 1 : rate;
      // Ceiling division. 48000 data bytes of 16-bit mono at 16000 Hz are 24000 frames: (24000 +
      // 15999) / 16000 = 2 seconds for 1.5 seconds of sound.
      return (frames + divisor - 1) / divisor;
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
  }
  return 0;
}

// An exit code is printed as a signed 32-bit number; a status that carries no code gets its
// wording from exit_status_text.
std::string code_text(const platform::ExitStatus& status) {
  if (status.code) return std::to_string(static_cast<std::int32_t>(*status.code));
  return exit_status_text(status);
}

}  // namespace

std::string whisper_language_argument(std::string_view language) {
  // The comparison is exact and case-sensitive: "EN" and "en-US" both end up as "auto".
  for (auto code : kWhisperLanguageCodes) {
    if (code == language) return std::string(code);
  }
  return "auto";
}

std::string whisper_dictation_prompt(std::string_view language, std::string_view dictionary) {
  std::string_view sentence = kPromptSentences[0].sentence;
  if (language.size() == 2) {
    for (const auto& row : kPromptSentences) {
      if (row.code == language) sentence = row.sentence;
    }
  }
  // A dictionary of nothing but white space counts as empty, so no dangling " Terms: ." is
  // appended. For "en" and " foo, bar " the sentence is followed by " Vocabulary: foo, bar."
  const std::string_view terms = util::trim_white_space(dictionary);
  if (terms.empty()) return std::string(sentence);
  std::string_view word = " Terms: ";
  if (language == "ru") word = " Термины: ";
  if (language == "en") word = " Vocabulary: ";
  return std::string(sentence) + std::string(word) + std::string(terms) + ".";
}

std::uint64_t whisper_sidecar_timeout_secs(std::string_view model_name, const fs::path& wav_path) {
  const std::uint64_t duration = wav_duration_secs(wav_path);
  const std::string lower = ascii_lower(model_name);
  std::uint64_t factor = 5;
  // Matches anywhere in the name, regardless of ASCII case. Tiny and base are tested before small,
  // so a name containing both gets factor 2.
  if (lower.find("tiny") != std::string::npos || lower.find("base") != std::string::npos) {
    factor = 2;
  } else if (lower.find("small") != std::string::npos) {
    factor = 3;
  }
  // Durations above 3480 are capped before the multiplication, which therefore stays small for any
  // header value.
  const std::uint64_t scaled = duration > 3480 ? 3480 : duration * factor;
  // Examples: 20 s with a tiny model gives 40, raised to 60, so 180 s; 100 s with small gives 300,
  // so 420 s; 1000 s with factor 5 is cut to 3480, so 3600 s.
  return std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 60), 3480) + 120;
}

// The kill comes first so that the wait does not sit out a child that is still working; the wait
// then collects the exit status.
void kill_and_reap_child(platform::ChildProcess& child) {
  (void)child.kill();
  (void)child.wait();
}

util::Result<SidecarOutput> run_sidecar_with_timeout(platform::ProcessSpec command,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view label,
                                                     std::chrono::milliseconds poll) {
  const std::string name(label);
  // Set here whatever the caller chose, since the readers below need both pipes.
  command.stdout_mode = platform::StdioMode::Pipe;
  command.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn_process(command);
  if (!child) return util::fail("Failed to start " + name + ": " + child.error());

  auto out_pipe = child->take_stdout();
  if (!out_pipe) {
    kill_and_reap_child(*child);
    return util::fail(name + " stdout pipe is unavailable");
  }
  auto err_pipe = child->take_stderr();
  if (!err_pipe) {
    kill_and_reap_child(*child);
    return util::fail(name + " stderr pipe is unavailable");
  }
  // Both readers must run before the polling starts: a child that fills a pipe nobody drains would
  // block on its write and never exit.
  auto out_reader =
      spawn_pipe_reader("kelo-sidecar-stdout", "sidecar stdout", std::move(*out_pipe));
  if (!out_reader) {
    kill_and_reap_child(*child);
    return util::fail("Failed to start sidecar stdout reader: " + out_reader.error());
  }
  auto err_reader =
      spawn_pipe_reader("kelo-sidecar-stderr", "sidecar stderr", std::move(*err_pipe));
  // The first reader is already running at this point. Killing the child closes its end of the
  // pipe, which lets that reader finish and be joined.
  if (!err_reader) {
    kill_and_reap_child(*child);
    (void)join_pipe_reader(*out_reader, "sidecar stdout");
    return util::fail("Failed to start sidecar stderr reader: " + err_reader.error());
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The exit is tested before the clock, so a child that finished during the last sleep still
    // counts as finished, even if the time-out has passed meanwhile.
    auto exited = child->try_wait();
    if (!exited) {
      kill_and_reap_child(*child);
      (void)join_pipe_reader(*out_reader, "sidecar stdout");
      (void)join_pipe_reader(*err_reader, "sidecar stderr");
      return util::fail("Failed to inspect " + name + ": " + exited.error());
    }
    if (exited->has_value()) {
      auto out = join_pipe_reader(*out_reader, "sidecar stdout");
      if (!out) {
        // The other reader ends by itself once its pipe closes.
        err_reader->thread.detach();
        return util::fail(out.error());
      }
      auto err = join_pipe_reader(*err_reader, "sidecar stderr");
      if (!err) return util::fail(err.error());
      return SidecarOutput{std::move(*out), std::move(*err), **exited};
    }
    // The clock is only read between sleeps, so the kill can come up to about one `poll` later
    // than `timeout`.
    if (std::chrono::steady_clock::now() - start < timeout) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    // Kill before join: the readers wait for the end of the pipes, so joining them while the child
    // still runs would defeat the time-out. Output collected so far is dropped.
    kill_and_reap_child(*child);
    (void)join_pipe_reader(*out_reader, "sidecar stdout");
    (void)join_pipe_reader(*err_reader, "sidecar stderr");
    return util::fail(
        name + " timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
        " seconds and was terminated");
  }
}

std::vector<std::string> whisper_sidecar_arguments(const fs::path& model, const fs::path& wav,
                                                   std::string_view language,
                                                   std::string_view dictionary,
                                                   std::string_view acceleration,
                                                   unsigned threads) {
  // "-nt" and "-np" keep timestamps and progress messages out of stdout, which the caller returns
  // as the transcript.
  std::vector<std::string> args = {"-m",          model.string(),
                                   "-f",          wav.string(),
                                   "-l",          std::string(language),
                                   "-t",          std::to_string(threads),
                                   "-nt",         "-np",
                                   "--best-of",   "1",
                                   "--beam-size", "-1",
                                   "-sow"};
  // Tells whisper.cpp not to use the GPU; any other value leaves the program's own default.
  if (acceleration == "cpu") args.push_back("-ng");
  const std::string prompt = whisper_dictation_prompt(language, dictionary);
  if (!prompt.empty()) {
    args.push_back("--prompt");
    args.push_back(prompt);
  }
  return args;
}

util::Result<std::string> transcribe_with_whisper_sidecar(
    core::AppHandle& /*handle*/, std::string_view model_name, const fs::path& wav_path,
    std::string_view language, std::string_view dictionary, const WhisperEngineConfig& config) {
  auto sidecar = locate_whisper_sidecar(config);
  if (!sidecar) return util::fail(sidecar.error());
  const fs::path program = short_path_or_unchanged(*sidecar);
  const fs::path sidecar_dir = sidecar->parent_path();
  if (sidecar_dir.empty()) return util::fail("Invalid sidecar path");
  auto resource = config.folders.resource_dir();
  if (!resource) return util::fail("Failed to get resource dir: " + resource.error());
  const fs::path resource_binaries = *resource / "binaries";

  // The folder itself is not used further down; asking for it here gives its failure a separate
  // error text before the model check begins.
  auto local = config.folders.local_data_dir();
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  auto model_path = verified_whisper_model_path(config, model_name);
  if (!model_path) return util::fail(model_path.error());
  const fs::path short_model = short_path_or_unchanged(*model_path);
  const fs::path short_wav = short_path_or_unchanged(wav_path);
  const std::string language_argument = whisper_language_argument(language);
  // Paths are raw bytes on Linux and need not be UTF-8, so such a path is refused before a child
  // is started.
  if (!util::is_valid_utf8(short_model.native())) return util::fail("Invalid model path encoding");
  if (!util::is_valid_utf8(short_wav.native())) return util::fail("Invalid wav path encoding");

  platform::ProcessSpec command;
  command.program = program;
  command.args = whisper_sidecar_arguments(short_model, short_wav, language_argument, dictionary,
                                           kWhisperBackend, whisper_thread_count());
  // The folder that holds the program, wherever the lookup found it.
  command.working_dir = short_path_or_unchanged(sidecar_dir);
  command.env = library_path_env({short_path_or_unchanged(resource_binaries),
                                  short_path_or_unchanged(sidecar_dir), resource_binaries,
                                  sidecar_dir, sidecar_dir / "resources" / "binaries"});
  // The one-shot child ends with Kelo, like the servers: it must not run on for up to an hour.
  command.kill_with_kelo = true;

  // A configured override replaces the computed limit entirely, including its 60-second floor and
  // the added 120 seconds.
  const auto timeout = config.sidecar_timeout_override.value_or(
      std::chrono::seconds(whisper_sidecar_timeout_secs(model_name, wav_path)));
  auto output = run_sidecar_with_timeout(std::move(command), timeout, "Whisper sidecar",
                                         config.sidecar_poll_interval);
  if (!output) return util::fail(output.error());
  // A child that ran but failed is reported with its stderr, made valid UTF-8 first because the
  // bytes come unchecked from the pipe.
  if (!output->status.success()) {
    return util::fail("Whisper sidecar exited with error (code " + code_text(output->status) +
                      ", path " + quoted_path(*sidecar) +
                      "): " + util::to_valid_utf8(output->stderr_bytes));
  }
  // The trimmed view is copied within the same statement, before the converted text goes away.
  // Silent audio may yield an empty string, which is returned as success.
  return std::string(util::trim_white_space(util::to_valid_utf8(output->stdout_bytes)));
}

}  // namespace kelo::engines
