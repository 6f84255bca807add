// Web addresses through GLib's parser and the real xdg-open, whose https handler is a recorder
// installed in private XDG folders: the browser gets exactly one argument, the parsed form.
#include "platform/web_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

TEST(WebUrl, ParserTable) {
  struct Case {
    std::string text;
    std::optional<std::string> scheme;  // nothing: refused
    std::string serialized;
    // Whether a non-empty host is expected, as in https addresses but not in mailto ones.
    bool host;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https", "https://example.com/a?b=c#d", true},
      {"HTTP://Example.com:80/", "http", "http://Example.com/", true},
      {" https://example.com/x\n", "https", "https://example.com/x", true},
      {"https://example.com/a b", "https", "https://example.com/a%20b", true},
      {"https://example.com/%41/a%2Fb", "https", "https://example.com/A/a%2Fb", true},
      {"mailto:someone@example.com", "mailto", "mailto:someone@example.com", false},
      {"javascript:alert(1)", "javascript", "javascript:alert(1)", false},
      {"", std::nullopt, "", false},
      {"relative/path", std::nullopt, "", false},
      {"://no-scheme", std::nullopt, "", false},
      {std::string("https://exa\0mple.com", 19), std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_absolute_url(c.text);
    // A refused row has no parsed value to compare, so the loop moves on before anything is
    // dereferenced.
    if (!c.scheme) {
      EXPECT_FALSE(parsed.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->scheme, *c.scheme) << c.text;
    EXPECT_EQ(parsed->serialized, c.serialized) << c.text;
    // A missing host and an empty one count the same here.
    EXPECT_EQ(parsed->host.has_value() && !parsed->host->empty(), c.host) << c.text;
  }
}

// Waits for the recorder's output file to be complete (it writes a final "end" line).
std::string wait_for_record(const fs::path& file) {
  // The recorder runs in a process of its own, so its file is polled for, every 20 ms up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = kelo::testing::read_file(file);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout whatever is there is returned, so the caller's comparison fails and shows it.
  return kelo::testing::read_file(file);
}

TEST(WebUrl, XdgOpenHandsTheBrowserOneArgument) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  const fs::path record = dir / "record.txt";
  const fs::path recorder = dir / "recorder.sh";
  // The script writes to a .tmp file and renames it within the same folder, so the record appears
  // in one piece. It notes the argument count as well as each argument, which exposes an address
  // split in two.
  kelo::testing::write_file(recorder,
                            "#!/bin/sh\n{ echo \"count=$#\"; for a in \"$@\"; do echo "
                            "\"arg=$a\"; done; echo end; } > '" +
                                record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                record.string() + "'\n");
  ::chmod(recorder.c_str(), 0700);
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  // %u in Exec stands for a single address, and MimeType declares the recorder as able to open
  // both http and https.
  kelo::testing::write_file(
      dir / "data" / "applications" / "kelo-test-recorder.desktop",
      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
          " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  // Makes the recorder the default for both schemes, so no choice among handlers is left open.
  kelo::testing::write_file(dir / "config" / "mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/https=kelo-test-recorder."
                            "desktop\nx-scheme-handler/http=kelo-test-recorder.desktop\n");
  kelo::testing::ScopedEnv env;
  // Both the user and the system search folders point into the temp folder, which keeps the
  // machine's own handlers out. The desktop variables and BROWSER are cleared because xdg-open
  // consults them to choose how to open an address.
  env.set("XDG_CONFIG_HOME", (dir / "config").string())
      .set("XDG_DATA_HOME", (dir / "data").string())
      .set("XDG_DATA_DIRS", (dir / "data").string())
      .set("XDG_CONFIG_DIRS", (dir / "config").string())
      .set("XDG_CURRENT_DESKTOP", std::nullopt)
      .set("DESKTOP_SESSION", std::nullopt)
      .set("BROWSER", std::nullopt);

  // Holds a command substitution, a semicolon, quotes and spaces, which a shell would act on if
  // the address were ever pasted into a command line.
  auto parsed = platform::parse_absolute_url("https://example.com/$(touch pwned);ls 'x'");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(platform::open_in_browser(parsed->serialized).ok());
  const std::string seen = wait_for_record(record);
  EXPECT_EQ(seen, "count=1\narg=" + parsed->serialized + "\nend\n");
  // Proves that the parser left these characters in place; had it encoded them, the record above
  // would say nothing about how they are passed on.
  EXPECT_NE(parsed->serialized.find("$(touch"), std::string::npos);
  EXPECT_NE(parsed->serialized.find(";ls"), std::string::npos);
  EXPECT_FALSE(fs::exists("pwned"));

  // Without an opener on PATH the command says so.
  env.set("PATH", (dir / "empty").string());
  // The folder named in PATH was never created, so no program can be found there.
  auto missing = platform::open_in_browser("https://example.com/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open URL: xdg-open was not found on PATH");
}

}  // namespace
