// An API key sent to a set_provider_key-shaped body, accepted or refused anywhere on the checked
// path, appears in no log line, nothing on standard error and no error text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "command_harness.h"
#include "diagnostics/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace kelo;
using namespace kelo::commands;
using kelo::testing::Answered;
using kelo::testing::CommandHarness;
using nlohmann::json;

namespace {

const std::string kKey = "sk-kelo-DISTINCTIVE-7f3a9c1e5d";

// Standard error of the whole process goes to a file while it lives.
class StderrCapture {
 public:
  // Keeps a second descriptor for the original standard error, which restore needs to undo the
  // redirection. The members are initialised before this body runs, so the folder exists when the
  // file is opened.
  StderrCapture() : saved_(dup(STDERR_FILENO)) {
    // Text buffered earlier belongs to the old target and must leave before the switch.
    std::fflush(stderr);
    const int fd = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Replaces the descriptor itself, so direct writes that bypass the stderr stream are caught as
    // well. The extra descriptor is then no longer needed.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores first, since that flushes the last buffered text into the file before it is read.
  std::string finish() {
    restore();
    return kelo::testing::read_file(dir_ / "stderr");
  }

 private:
  // May run twice, from finish and then from the destructor; the -1 makes the second run do
  // nothing. The flush comes before the switch back, or the remaining text would go to the real
  // standard error.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  kelo::testing::TempDir dir_;
  int saved_;
};

}  // namespace

TEST(KeyHygiene, KeyNeverLeavesTheCheckedPath) {
  (void)kelo::testing::test_log_folder();
  CommandHarness harness;
  std::vector<std::string> stored;
  // Shaped like the real body: it checks the provider and takes the key as a secret.
  harness.table.bind("set_provider_key", [&](CommandCall& call) -> CommandResult {
    const std::string& provider = call.args().text("provider");
    if (provider != "openai") return util::fail("Unsupported API provider: " + provider);
    if (call.args().secret("key").size() > 1024)
      return util::fail("API key is invalid or too long");
    // Takes a plain copy on purpose, so the test can compare what the body received.
    stored.push_back(call.args().secret("key").str());
    return Answer::null();
  });

  struct Case {
    json args;
    std::string window;
    std::string origin;
    bool bytes_payload;
    bool ok;
  };
  const std::string own(manifest::kAppOrigin);
  // The first call is the one that succeeds. The others are refused at different stages: by the
  // body for an unknown provider or a key over 1024 characters, by decoding for wrong types,
  // missing names or a bytes payload, and for the wrong window or origin.
  const Case cases[] = {
      {{{"provider", "openai"}, {"key", kKey}}, "main", own, false, true},
      {{{"provider", "Gemini"}, {"key", kKey}}, "main", own, false, false},
      {{{"provider", "openai"}, {"key", kKey + std::string(1100, 'x')}}, "main", own, false, false},
      {{{"provider", 5}, {"key", kKey}}, "main", own, false, false},
      {{{"key", kKey}}, "main", own, false, false},
      {{{"provider", "openai"}, {"key", json::array({kKey})}}, "main", own, false, false},
      {{{"provider", "openai"}, {"key", {{"value", kKey}}}}, "main", own, false, false},
      {{{"provider", "openai"}, {"apiKey", kKey}}, "main", own, false, false},
      {{{"provider", "openai"}, {"key", kKey}}, "main", own, true, false},
      {{{"provider", "openai"}, {"key", kKey}}, "overlay", own, false, false},
      {{{"provider", "openai"}, {"key", kKey}}, "main", "http://127.0.0.1:9", false, false},
  };

  // Starts right before the calls, so the file covers the whole series.
  StderrCapture err;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    Answered answered =
        harness.checked("set_provider_key", c.args, c.window, c.origin, c.bytes_payload);
    EXPECT_EQ(answered.ok, c.ok) << answered.text;
    // The text of the accepted call is kept as well, since it must not repeat the key either.
    texts.push_back(answered.text);
  }
  // The log is flushed while standard error is still redirected, because the marker written by the
  // flush is looked for in the captured text below.
  const std::string log = kelo::testing::flush_test_log();
  const std::string stderr_text = err.finish();

  // One entry shows both that the accepted key arrived whole and that no refused call stored
  // anything. Without it, the searches below could succeed because the key had not reached the
  // body at all.
  ASSERT_EQ(stored, std::vector<std::string>{kKey}) << "the accepted call reached the body";
  // Searching for a part of the key also finds a shortened copy that still contains this part.
  const std::string fragment = "DISTINCTIVE-7f3a9c1e5d";
  for (const auto& text : texts) EXPECT_EQ(text.find(fragment), std::string::npos) << text;
  EXPECT_EQ(log.find(fragment), std::string::npos);
  EXPECT_EQ(stderr_text.find(fragment), std::string::npos);
  // Guards the search above: an empty capture would contain no key and pass for the wrong reason.
  EXPECT_NE(stderr_text.find("log flush marker"), std::string::npos) << "stderr was captured";
}
