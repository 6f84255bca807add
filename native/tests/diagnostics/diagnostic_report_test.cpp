// The diagnostic report's parts: the log tail, the redaction of dictated text, the engine status,
// the Whisper model ids and the Markdown layout.
#include "diagnostics/diagnostic_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "diagnostics/logger.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kelo::diagnostics::DiagnosticReportValues;
using kelo::diagnostics::DiagnosticSources;
using kelo::diagnostics::ReportServerStatus;
using kelo::testing::TempDir;
using kelo::testing::write_file;

namespace {

// Both bounds are included and each line ends with a line feed: 1 to 30 gives 30 lines, and a
// start above the end gives an empty string.
std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

}  // namespace

TEST(LogTail, KeepsTheLastLinesInFileOrder) {
  TempDir dir;
  const fs::path log = dir / std::string(kelo::diagnostics::LOG_FILE_NAME);

  write_file(log, numbered_lines(1, 30));
  auto tail = kelo::diagnostics::read_log_tail(dir.path(), 50);
  ASSERT_EQ(tail.size(), 30u);
  EXPECT_EQ(tail.front(), "line 1");
  EXPECT_EQ(tail.back(), "line 30");

  write_file(log, numbered_lines(1, 80));
  tail = kelo::diagnostics::read_log_tail(dir.path(), 50);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 31");
  EXPECT_EQ(tail.back(), "line 80");
}

TEST(LogTail, LongFileReadThroughManyBuffers) {
  TempDir dir;
  // Lines longer than the read buffer and a line end right at a buffer border.
  std::string text(8191, 'a');
  // The 8191 letters and their line feed fill exactly 8192 bytes. The next line spans more than
  // two further blocks of that size, so its pieces have to be joined before its end is found.
  text += "\n" + std::string(20000, 'b') + "\r\nlast";
  write_file(dir / std::string(kelo::diagnostics::LOG_FILE_NAME), text);
  auto tail = kelo::diagnostics::read_log_tail(dir.path(), 50);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], std::string(8191, 'a'));
  EXPECT_EQ(tail[1], std::string(20000, 'b')) << "the carriage return goes with the line feed";
  EXPECT_EQ(tail[2], "last") << "a last line without a line feed counts";
}

// A byte that is not valid UTF-8 costs neither its line nor the lines after it. Replacement goes
// byte by byte: a three-byte character cut after two bytes gives two replacement characters, and
// so does the two-byte overlong form.
TEST(LogTail, LinesThatAreNotUtf8AreReadLossilyAndTheTailGoesOn) {
  const std::string bad = "bad \xff\xfe here";
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It stands here twice, once
  // for each of the two bad bytes.
  const std::string fixed = "bad \xEF\xBF\xBD\xEF\xBF\xBD here";
  const struct {
    const char* name;
    std::string log;
    std::vector<std::string> tail;
  } cases[] = {
      {"a bad line between good ones",
       "one\ntwo\n" + bad + "\nafter\n",
       {"one", "two", fixed, "after"}},
      {"a bad line long before the tail does not hold it back",
       bad + "\n" + numbered_lines(1, 60),
       {}},
      {"a last line cut inside a character",
       "one\ntwo \xE2\x82",
       {"one", "two \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"an overlong form and a lone continuation byte",
       "\xC0\xAF|\x80\n",
       {"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / std::string(kelo::diagnostics::LOG_FILE_NAME), c.log);
    auto tail = kelo::diagnostics::read_log_tail(dir.path(), 50);
    if (c.tail.empty()) {
      ASSERT_EQ(tail.size(), 50u);
      EXPECT_EQ(tail.front(), "line 11");
      EXPECT_EQ(tail.back(), "line 60");
    } else {
      EXPECT_EQ(tail, c.tail);
    }
  }
}

// A missing log is an ordinary state, as on a first start, so the reader answers with an empty
// list and reports no error.
TEST(LogTail, NothingToReadGivesNoLines) {
  TempDir dir;
  EXPECT_TRUE(kelo::diagnostics::read_log_tail(dir.path(), 50).empty()) << "no log file";
  EXPECT_TRUE(kelo::diagnostics::read_log_tail(dir / "missing", 50).empty()) << "no folder";
  // Only the current file: the rotated ones are never part of the tail.
  write_file(dir / (std::string(kelo::diagnostics::LOG_FILE_NAME) + ".1"), "old\n");
  EXPECT_TRUE(kelo::diagnostics::read_log_tail(dir.path(), 50).empty());
}

// Only the dictated text is replaced; the prefix before it stays, so the log still shows that a
// result arrived and how long it was. Lines without such a prefix pass unchanged, and the number
// and order of lines are kept.
TEST(Redaction, FinalResultsAndStreamedTextBecomeMarkers) {
  const std::vector<std::string> lines = {
      "[INFO] [ASR] Final result: hello world",
      "[INFO] [ASR] Final result: [REDACTED: 2 words, 11 chars]",
      "[INFO] [ASR] Streaming transcription success: 'don't stop'",
      "[INFO] [ASR] Final result: Grüße  aus\tKöln",
      "[INFO] [App] Page loaded in window main",
      "[INFO] [ASR] Final result: ",
  };
  const auto redacted = kelo::diagnostics::redact_final_results(lines, false);
  ASSERT_EQ(redacted.size(), lines.size());
  EXPECT_EQ(redacted[0], "[INFO] [ASR] Final result: [REDACTED: 2 words, 11 chars]");
  // Redacting the marker again would count its own text, 5 words and 29 chars, and lose the real
  // numbers.
  EXPECT_EQ(redacted[1], lines[1]) << "an earlier marker stays";
  // The apostrophe in "don't" does not end the quoted text: all 10 characters are counted and the
  // closing quote is put back after the marker.
  EXPECT_EQ(redacted[2],
            "[INFO] [ASR] Streaming transcription success: '[REDACTED: 2 words, 10 chars]'");
  // Two spaces in a row and a tab count as characters but make no extra words: 5 + 2 + 3 + 1 + 4 =
  // 15. Counting bytes would give 18, as three of the letters take two bytes each.
  EXPECT_EQ(redacted[3], "[INFO] [ASR] Final result: [REDACTED: 3 words, 15 chars]")
      << "chars are code points";
  EXPECT_EQ(redacted[4], lines[4]);
  // An empty result gets a marker too, so it can be told apart from a line that was never
  // redacted.
  EXPECT_EQ(redacted[5], "[INFO] [ASR] Final result: [REDACTED: 0 words, 0 chars]");

  EXPECT_EQ(kelo::diagnostics::redact_final_results(lines, true), lines)
      << "with speech allowed in the log every line stays";
}

// Each callback reports one server slot: no value means that no server was started, and a filled
// third field means that it stopped with that error, in which case provider and port are not
// shown.
TEST(EngineStatus, FollowsTheConfiguredEngineAndItsSlot) {
  const std::function<std::optional<ReportServerStatus>()> none = [] {
    return std::optional<ReportServerStatus>();
  };
  const std::function<std::optional<ReportServerStatus>()> cpu = [] {
    return std::optional<ReportServerStatus>(ReportServerStatus{"cpu", 41234});
  };
  const std::function<std::optional<ReportServerStatus>()> cuda = [] {
    return std::optional<ReportServerStatus>(ReportServerStatus{"cuda", 65535});
  };
  const std::function<std::optional<ReportServerStatus>()> failed = [] {
    return std::optional<ReportServerStatus>(ReportServerStatus{{}, 0, "model file missing"});
  };
  // The rows refer to the four function objects above instead of copying them, so those must
  // outlive the table.
  struct Case {
    std::string engine;
    const std::function<std::optional<ReportServerStatus>()>& parakeet;
    const std::function<std::optional<ReportServerStatus>()>& whisper;
    std::string expected;
  };
  // The parakeet engine depends on its server, so an empty slot reads "Not started". Whisper also
  // works in the process, so its server only adds to the text or replaces it while running. Other
  // engine names consult neither slot, and the name is printed as given, even when empty.
  const Case cases[] = {
      {"parakeet", none, cpu, "Not started"},
      {"parakeet", cuda, none, "Running (provider: cuda, port: 65535)"},
      {"whisper", cpu, none, "In-process (whisper)"},
      {"whisper", none, cpu, "Resident Server (provider: cpu, port: 41234)"},
      {"parakeet", failed, cpu, "Stopped: model file missing"},
      {"whisper", cpu, failed, "In-process (whisper); resident server stopped: model file missing"},
      {"moonshine", cpu, cpu, "In-process (moonshine)"},
      {"", none, none, "In-process ()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelo::diagnostics::engine_status_text(c.engine, c.parakeet, c.whisper), c.expected)
        << c.engine;
  }
}

// An id is the file name without "ggml-" and ".bin", and both must be present:
// "ggml-large-v3-turbo.bin" gives "large-v3-turbo", while "base.bin" and "ggml-x.txt" are passed
// over.
TEST(WhisperModels, IdsOfGgmlFilesOnly) {
  TempDir dir;
  for (const char* name :
       {"ggml-base.bin", "ggml-large-v3-turbo.bin", "notes.txt", "ggml-x.txt", "base.bin"}) {
    write_file(dir / name, "");
  }
  fs::create_directories(dir / "ggml-folder.bin");  // the entry's type plays no part
  auto ids = kelo::diagnostics::list_whisper_model_ids(dir.path());
  std::sort(ids.begin(), ids.end());  // the listing order is the file system's
  EXPECT_EQ(ids, (std::vector<std::string>{"base", "folder", "large-v3-turbo"}));

  // A folder without models and a folder that does not exist give the same empty list.
  TempDir empty;
  EXPECT_TRUE(kelo::diagnostics::list_whisper_model_ids(empty.path()).empty());
  EXPECT_TRUE(kelo::diagnostics::list_whisper_model_ids(empty / "missing").empty());
}

// The first half compares the whole text, so a changed label, blank line or final line feed shows
// up here. The second half fills the lists and looks only at the parts that change.
TEST(ReportLayout, EmptyListsAndDerivedLines) {
  DiagnosticReportValues v;
  v.version = "0.4.1";
  v.system = {"Debian GNU/Linux 12 (bookworm), Linux 6.1.0", "x86_64", "X11", "pulseaudio 16.1"};
  v.transcription_mode = "cloud";
  v.local_engine = "whisper";
  v.engine_status = "In-process (whisper)";
  v.model_name = "base";
  v.local_acceleration = "auto";
  v.cuda_runtime_source = "Unknown";
  v.cloud_fallback_enabled = true;
  // The model counts as installed only with all four files, so three present and one missing give
  // "Incomplete/Missing".
  v.encoder = v.decoder = v.joiner = true;  // tokens.txt missing
  v.sherpa_server_program = true;
  const std::string expected =
      "# Kelo Diagnostic Report\n"
      "\n"
      "## System & Config Specs\n"
      "- **App Version**: 0.4.1\n"
      "- **OS**: Debian GNU/Linux 12 (bookworm), Linux 6.1.0\n"
      "- **Architecture**: x86_64\n"
      "- **Desktop Session**: X11\n"
      "- **Audio Server**: pulseaudio 16.1\n"
      "- **Transcription Mode**: cloud\n"
      "- **Local Engine**: whisper\n"
      "- **Engine Status**: In-process (whisper)\n"
      "- **Selected Model**: base\n"
      "- **Acceleration**: auto\n"
      "- **CUDA Runtime Source**: Unknown\n"
      "- **Real-time Streaming**: false\n"
      "- **Voice Punctuation**: false\n"
      "- **Cloud Fallback**: true\n"
      "\n"
      "## Component Verification\n"
      "- **Parakeet V3 Model**: Incomplete/Missing\n"
      "  - encoder.onnx: Present\n"
      "  - decoder.onnx: Present\n"
      "  - joiner.onnx: Present\n"
      "  - tokens.txt: Missing\n"
      "- **Punctuation Model**: Missing\n"
      "- **CUDA Binaries**: Present\n"
      "  - libonnxruntime_providers_cuda.so: Missing\n"
      "  - sherpa-onnx-offline-websocket-server: Present\n"
      "- **Whisper GGML Models**: None\n"
      "- **Rejected Model Files**: None\n"
      "\n"
      "## Unified Log (Last 50 Lines)\n"
      "```\n"
      "(No logs recorded)\n"
      "```\n";
  EXPECT_EQ(kelo::diagnostics::format_diagnostic_report(v), expected);

  // This completes the four files and turns the model's summary line to "Installed".
  v.tokens = true;
  v.whisper_models = {"base", "small"};
  v.log_lines = {"a", "b"};
  v.rejected_model_files = {
      "/m/ggml-base.bin: its size is 1000 bytes, not the pinned 147951465 bytes"};
  const std::string full = kelo::diagnostics::format_diagnostic_report(v);
  // Whisper ids are joined with commas on the label's line, but each rejected file gets a nested
  // line of its own, and the label then ends at its colon instead of "None".
  EXPECT_NE(full.find("- **Whisper GGML Models**: base, small\n- **Rejected Model Files**:\n"
                      "  - /m/ggml-base.bin: its size is 1000 bytes, not the pinned 147951465 "
                      "bytes\n\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("- **Parakeet V3 Model**: Installed\n"), std::string::npos);
  EXPECT_NE(full.find("- **Whisper GGML Models**: base, small\n"), std::string::npos);
  // The log lines take the place of the placeholder between the fences, and the report ends right
  // after the closing fence.
  EXPECT_TRUE(full.ends_with("```\na\nb\n```\n"));
}

// The data folder is the one source the report cannot do without. Its error is passed on behind a
// prefix that says which step failed.
TEST(BuildReport, OnlyAnUnresolvableDataFolderIsAnError) {
  DiagnosticSources sources;
  sources.local_data_dir = []() -> kelo::util::Result<fs::path> {
    return kelo::util::fail("HOME is not set");
  };
  auto report = kelo::diagnostics::build_diagnostic_report(sources);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Failed to get app local data dir: HOME is not set");

  // Without any other source (no settings, no log folder, nothing on disk) it still reports.
  TempDir dir;
  sources.local_data_dir = [&dir]() -> kelo::util::Result<fs::path> { return dir.path(); };
  // No log folder is treated like an empty log, so the report shows the placeholder.
  sources.log_folder = [] { return std::optional<fs::path>(); };
  report = kelo::diagnostics::build_diagnostic_report(sources);
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(report->find("```\n(No logs recorded)\n```\n"), std::string::npos) << *report;
  EXPECT_TRUE(fs::is_empty(dir.path())) << "building the report writes nothing";
}

// This overload takes its sources from the handle's state. Nothing was registered on this handle,
// so the caller gets an error to show instead of a report with empty values.
TEST(BuildReport, WithoutRegisteredSourcesTheHandleSaysWhy) {
  kelo::core::AppHandle app(std::make_shared<kelo::util::Runtime>());
  auto report = kelo::diagnostics::build_diagnostic_report(app);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Diagnostic report is not available: Kelo has not finished starting");
}
