// `check_for_app_update` and `install_app_update` through the dispatcher, against a loopback feed
// and package host, with keys and signatures made by minisign. The end of Kelo is injected; the
// installer really runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manifest/app_context.h"
#include "update_rig.h"

using namespace std::chrono_literals;
using namespace kelo;
using kelo::testing::Answered;
using kelo::testing::count_occurrences;
using kelo::testing::flush_test_log;
using kelo::testing::MinisignKit;
using kelo::testing::Route;
using kelo::testing::UpdateRig;
namespace fs = std::filesystem;

namespace {

// Matched as a substring, so a log line counts whatever stands before or after this text.
constexpr char kDownloadLine[] = "[INFO] [Updater] Update download completed";

// Counts over the log so far, which the tests of this program share, so a result means something
// only as a difference from an earlier count.
std::size_t download_lines() { return count_occurrences(flush_test_log(), kDownloadLine); }

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so one that
// already holds passes at once, and after the last sleep it gets one more try before the deadline
// decides.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// For a command that must fail with exactly this text. The count of answers catches a command that
// replies twice, for example once from a timeout and again from the job it gave up on.
void expect_error(const Answered& answered, const std::string& text) {
  EXPECT_FALSE(answered.ok) << answered.text;
  EXPECT_EQ(answered.text, text);
  EXPECT_EQ(answered.answers, 1);
}

}  // namespace

TEST(UpdateCommands, CheckOffersOnlyANewerVersionForThisPlatform) {
  const struct {
    std::string version;
    bool linux_entry;
    std::string answer;
  } cases[] = {
      {"1.2.0", true, R"({"current_version":"1.0.10","version":"1.2.0"})"},
      {"1.0.11-beta.2", true, R"({"current_version":"1.0.10","version":"1.0.11-beta.2"})"},
      {"2.0.0+build.7", true, R"({"current_version":"1.0.10","version":"2.0.0+build.7"})"},
      {"1.0.10", true, "null"},
      {"1.0.10+other.build", true, "null"},
      {"1.0.9", true, "null"},
      {"1.0.10-rc.1", true, "null"},
      {"0.9.99", true, "null"},
      {"9.0.0", false, "null"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    Route feed;
    // No route serves /pkg.sh in this test, so a successful check shows that the feed alone
    // decides the offer.
    feed.body = kelo::testing::feed_json(c.version, rig.url("/pkg.sh"), "c2ln", c.linux_entry);
    rig.route("/latest.json", feed);
    const Answered answered = rig.check();
    EXPECT_TRUE(answered.ok) << c.version << ": " << answered.text;
    EXPECT_EQ(answered.text, c.answer) << c.version;
    // An install after a "null" answer must not rely on that answer: it fetches the feed again,
    // which gives two feed requests (one for the check, one for the install), and stops before the
    // package.
    if (c.answer == "null") {
      expect_error(rig.install(), "No update is currently available");
      EXPECT_EQ(rig.requests_of("/pkg.sh"), 0u) << "nothing is downloaded";
      EXPECT_EQ(rig.requests_of("/latest.json"), 2u) << "the install checks afresh";
    }
  }
}

// Uses the version, key and feed address that build_app_context puts into the build, where the
// other tests use the rig's settings. The offered 999.0.0 has to stay above the build's version,
// or the first check would answer "null".
TEST(UpdateCommands, CurrentVersionIsTheBuildsOwn) {
  const manifest::AppContext context = manifest::build_app_context(manifest::PageTable{});
  UpdateRig rig(context.version);
  Route feed;
  feed.body = kelo::testing::feed_json("999.0.0", rig.url("/pkg.sh"), "c2ln");
  rig.route("/latest.json", feed);
  const Answered answered = rig.check();
  EXPECT_EQ(answered.text,
            R"({"current_version":")" + context.version + R"(","version":"999.0.0"})");

  // The release key in the configuration is a usable minisign key: with a real feed address the
  // build's own configuration makes an updater that asks the network.
  auto own = std::make_shared<artifacts::UpdaterServices>();
  own->settings = {{"https://updates.kelo.example/releases/latest/download/latest.json"},
                   context.updater.pubkey,
                   context.version};
  own->check_timeout = 10s;
  // Atomic so that the count holds on whichever thread the client is made. It is declared before
  // the harness, so it outlives the jobs that the harness waits for.
  std::atomic<int> clients{0};
  // Fails in place of opening a connection. Getting this far proves that the key and the endpoint
  // were accepted, since a refused one answers "Could not initialize updater" and makes no client.
  own->options.make_client = [&clients]() -> util::Result<std::shared_ptr<net::HttpClient>> {
    ++clients;
    return util::fail("offline in this test");
  };
  kelo::testing::CommandHarness plain;
  plain.app().manage(own);
  commands::register_update_commands(plain.table);
  const Answered real = *plain.dispatch("check_for_app_update", nlohmann::json::object());
  EXPECT_EQ(real.text, "Update check failed: offline in this test");
  EXPECT_EQ(clients.load(), 1);

  // The build's own feed address is the stand-in: both commands say so without a request, and
  // leave nothing in the log (nothing failed).
  own->settings.endpoints = context.updater.endpoints;
  // Counts the updater's lines of any level, so a warning from the check would show up just as an
  // error from the install would.
  const auto logged_before = count_occurrences(flush_test_log(), "[Updater]");
  for (const char* command : {"check_for_app_update", "install_app_update"}) {
    const Answered answered = *plain.dispatch(command, nlohmann::json::object());
    expect_error(answered, "Updates are not available for this build");
  }
  // The one client is still the one from the check against the real address.
  EXPECT_EQ(clients.load(), 1) << "no request was made";
  EXPECT_EQ(count_occurrences(flush_test_log(), "[Updater]"), logged_before);
}

TEST(UpdateCommands, OnlyFeedsUnderTheReservedInvalidDomainAreStandIns) {
  const struct {
    std::vector<std::string> endpoints;
    bool placeholder;
  } cases[] = {
      {{"https://updates.kelo.invalid/releases/latest/download/latest.json"}, true},
      {{"https://UPDATES.Kelo.INVALID./latest.json"}, true},
      {{"https://invalid/latest.json"}, true},
      {{"https://a.invalid/x", "https://b.invalid/y"}, true},
      {{"https://a.invalid/x", "https://updates.kelo.example/y"}, false},
      {{"https://updates.invalid.example/latest.json"}, false},
      {{"https://notinvalid/latest.json"}, false},
      {{"https://updates.kelo.example/latest.json"}, false},
      {{"not a url"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifacts::is_placeholder_feed(c.endpoints), c.placeholder)
        << (c.endpoints.empty() ? "(none)" : c.endpoints.front());
  }
}

// The two oversized bodies are 2 MiB against a limit of 1 MiB. One announces its length and the
// other does not, so the limit has to hold on the bytes received as well as on Content-Length.
TEST(UpdateCommands, CheckFailuresNameTheirCause) {
  const struct {
    Route feed;
    std::string error;
  } cases[] = {
      {Route{.body = "<html>not a feed</html>"},
       "Update check failed: invalid feed: expected value at line 1 column 1"},
      {Route{.body = R"({"version":"1.2.0","notes":"","pub_date":""})"},
       "Update check failed: invalid feed: missing field `platforms` at line 1 column 45"},
      {Route{.body = kelo::testing::feed_json("v1.2.0", "https://example.com/k.sh", "c2ln")},
       "Update check failed: the feed offers invalid version \"v1.2.0\": major version is not a "
       "number"},
      {Route{.status = 404, .reason = "Not Found"},
       "Update check failed: the feed answered HTTP 404 Not Found"},
      {Route{.status = 503, .reason = "Service Unavailable"},
       "Update check failed: the feed answered HTTP 503 Service Unavailable"},
      {Route{.body = std::string(2 * 1024 * 1024, ' ')},
       "Update check failed: the feed is larger than 1048576 bytes"},
      {Route{.body = std::string(2 * 1024 * 1024, ' '), .announce_length = false},
       "Update check failed: the feed is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    rig.route("/latest.json", c.feed);
    // Taken before both commands and compared afterwards, because two of the cases log the same
    // text and the second would otherwise count the first one's lines too.
    const auto before = flush_test_log();
    expect_error(rig.check(), c.error);
    // The install runs its own check first, so a bad feed gives the same sentence as the check
    // command, without the "Update installation failed" prefix.
    expect_error(rig.install(), c.error);
    // The page shows a short sentence; the cause is in the log, once per failed command.
    const auto log = flush_test_log();
    // The check logs its failure as a warning and the install logs it as an error, so one line of
    // each level is expected per case. The closing newline makes the text match to the end of the
    // line.
    EXPECT_EQ(count_occurrences(log, "[WARN] [Updater] " + c.error + "\n") -
                  count_occurrences(before, "[WARN] [Updater] " + c.error + "\n"),
              1u)
        << c.error;
    EXPECT_EQ(count_occurrences(log, "[ERROR] [Updater] " + c.error + "\n") -
                  count_occurrences(before, "[ERROR] [Updater] " + c.error + "\n"),
              1u)
        << c.error;
  }
}

TEST(UpdateCommands, SilentFeedTimesOutAndNothingIsDownloaded) {
  UpdateRig rig;
  // Shortens the wait for the test. The sentence shown to the user is fixed text and still says 30
  // seconds.
  rig.services->check_timeout = 300ms;
  rig.offer("1.2.0", rig.installer());
  Route silent;
  silent.silent = true;
  // Replaces the feed that offer() set up; the package stays available, so its zero requests mean
  // that the install stopped at the feed.
  rig.route("/latest.json", silent);
  const auto before = std::chrono::steady_clock::now();
  expect_error(rig.check(), "Update check timed out after 30 seconds");
  expect_error(rig.install(), "Update check timed out after 30 seconds");
  // Two waits of 300 ms take about 0.6 s; the wide bound allows for a loaded machine but still
  // fails if the shortened limit is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(rig.requests_of("/pkg.sh"), 0u);
  // Lets go of the connections that the silent route still holds.
  rig.server().release();
}

// Settings that must be refused before anything goes over the network. Allowing plain http covers
// loopback hosts alone: the http address on example.com is refused with the allowance on, and the
// loopback address is refused with it off.
TEST(UpdateCommands, InitFailuresForBothCommands) {
  const struct {
    std::vector<std::string> endpoints;
    std::string pubkey;  // "release": the test release key
    bool loopback_http = true;
    std::string error;
  } cases[] = {
      {{}, "release", true, "Could not initialize updater: no update endpoint is configured"},
      {{"http://updates.example.com/releases/latest/download/latest.json"},
       "release",
       true,
       "Could not initialize updater: the update endpoint is refused: only https locations are "
       "accepted"},
      {{"loopback"},
       "release",
       false,
       "Could not initialize updater: the update endpoint is refused: only https locations are "
       "accepted"},
      {{"ftp://updates.example.com/latest.json"},
       "release",
       true,
       "Could not initialize updater: the update endpoint is refused: only https locations are "
       "accepted"},
      {{"updates.example.com/latest.json"},
       "release",
       true,
       "Could not initialize updater: the update endpoint is refused: invalid URL: Bad scheme"},
      {{"loopback"}, "", true, "Could not initialize updater: no public key is configured"},
      {{"loopback"},
       "not*base64",
       true,
       "Could not initialize updater: the public key is not valid Base64"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    rig.offer("1.2.0", rig.installer());
    auto endpoints = c.endpoints;
    for (auto& endpoint : endpoints) {
      // The server's address is known only once the rig exists, so the table carries a word that
      // is replaced here.
      if (endpoint == "loopback") endpoint = rig.url("/latest.json");
    }
    rig.services->settings.endpoints = endpoints;
    // The rig already holds the release key; the other values, the empty one included, replace it.
    if (c.pubkey != "release") rig.services->settings.pubkey = c.pubkey;
    rig.services->options.allow_loopback_http = c.loopback_http;
    expect_error(rig.check(), c.error);
    expect_error(rig.install(), c.error);
    // A good feed and package are on offer, so zero requests show that the settings were judged
    // first.
    EXPECT_EQ(rig.server().request_count(), 0u);
  }
  // No configuration at all.
  kelo::testing::CommandHarness bare;
  commands::register_update_commands(bare.table);
  for (const char* command : {"check_for_app_update", "install_app_update"}) {
    expect_error(*bare.dispatch(command, nlohmann::json::object()),
                 "Could not initialize updater: this program has no update configuration");
  }
}

// Follows a good install through to the started script. The rig's end_program only counts, so this
// process lives on to inspect the package, the folder and the marker.
TEST(UpdateCommands, InstallStartsTheVerifiedInstallerInItsOwnSession) {
  UpdateRig rig;
  // The installer text ends with a newline, so the padding forms a shell comment of its own: the
  // package grows past 300000 bytes and still runs as a script.
  const std::string package = rig.installer() + "# " + std::string(300000, 'p') + "\n";
  rig.offer("1.2.0", package);
  const std::size_t lines = download_lines();
  const Answered answered = rig.install();
  EXPECT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(answered.text, "null");
  EXPECT_EQ(rig.ends.load(), 1);
  EXPECT_EQ(download_lines(), lines + 1);

  const auto files = rig.package_files();
  ASSERT_EQ(files.size(), 1u) << "the package stays for its installer";
  EXPECT_EQ(kelo::testing::read_file(files[0]), package);
  // The package is readable and writable by its owner alone, and the folder that holds it is open
  // to its owner alone.
  EXPECT_EQ(kelo::testing::file_mode(files[0]), 0600u);
  EXPECT_EQ(kelo::testing::file_mode(rig.updates()), 0700u);

  // The script runs in another process and may finish after the answer. It writes to a .tmp file
  // and renames it, so a marker that exists is complete and can be read at once.
  ASSERT_TRUE(wait_until([&] { return fs::exists(rig.marker()); }));
  const std::string marker = kelo::testing::read_file(rig.marker());
  // The process to wait for is this test, because the dispatcher that starts the installer runs
  // inside it.
  const std::string arguments = "--from 1.0.10 --to 1.2.0 --app-dir " + (rig.dir / "app").string() +
                                " --wait-pid " + std::to_string(::getpid());
  EXPECT_EQ(marker.substr(0, marker.find('\n')), arguments);
  // Its own session (so it is in none of Kelo's groups), streams on /dev/null, working in "/".
  const std::string details = marker.substr(marker.find('\n') + 1);
  // Cuts out the text between " pid=" and " out=". For "sid=812 pid=812 out=..." these start at 7
  // and 15, so the cut begins at 12 and takes 15 - 7 - 5 = 3 characters, "812".
  const auto pid =
      details.substr(details.find(" pid=") + 5, details.find(" out=") - details.find(" pid=") - 5);
  // A session id equal to the process id means that the script leads its own session.
  EXPECT_EQ(details, "sid=" + pid + " pid=" + pid + " out=/dev/null in=/dev/null cwd=/\n");
}

TEST(UpdateCommands, FeedAndPackageFollowRedirects) {
  UpdateRig rig;
  rig.offer("1.2.0", rig.installer());
  // This redirect gives a bare path and the package's redirect below gives a full address, so both
  // forms of Location are covered.
  rig.route("/releases/latest/download/latest.json", kelo::testing::redirect_to("/latest.json"));
  rig.services->settings.endpoints = {rig.url("/releases/latest/download/latest.json")};
  // The feed names a location that moved.
  Route feed;
  const std::string signature_route = "/latest.json";
  {
    const auto file = rig.dir / "pkg-copy";
    // The installer text depends only on the rig's marker path, so this copy has the same bytes as
    // the package that offer() serves at /pkg.sh. The signature made over it therefore fits the
    // package reached through the redirect.
    kelo::testing::write_file(file, rig.installer());
    feed.body = kelo::testing::feed_json(
        "1.2.0", rig.url("/download/pkg.sh"),
        kelo::testing::release_kit().feed_signature(file, "kelo-update 1.2.0 linux-x86_64"));
  }
  rig.route(signature_route, feed);
  rig.route("/download/pkg.sh", kelo::testing::redirect_to(rig.url("/pkg.sh"), 301));
  EXPECT_EQ(rig.check().text, R"({"current_version":"1.0.10","version":"1.2.0"})");
  const Answered answered = rig.install();
  EXPECT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(rig.ends.load(), 1);
  EXPECT_TRUE(wait_until([&] { return fs::exists(rig.marker()); }));
}

// Each fault must leave the program running, the updates folder empty and the installer unstarted.
TEST(UpdateCommands, InstallRefusesWhatFailsItsChecks) {
  const MinisignKit other;
  enum class Fault {
    kWrongKey,
    kTamperedPackage,
    kTamperedComment,
    kOtherVersion,
    kLegacy,
    kOversize,
    kOversizeUnannounced,
    kMissing,
    kBadSignatureText,
    kHttpPackage,
  };
  const struct {
    Fault fault;
    std::string error;  // after "Update installation failed: "
    // How many completed downloads the case may log. Only the tampered package reaches 1, since
    // its signature can be judged only against all of its bytes; the other faults stop the install
    // before a download completes.
    std::size_t download_lines;
  } cases[] = {
      {Fault::kWrongKey, "the signature was made with another key", 0},
      {Fault::kTamperedPackage, "the signature does not match the package", 1},
      {Fault::kTamperedComment, "the trusted comment does not match its global signature", 0},
      {Fault::kOtherVersion, "the signature is not for version 1.2.0 on linux-x86_64", 0},
      {Fault::kLegacy, "the signature uses the legacy form (not pre-hashed), which is not accepted",
       0},
      {Fault::kOversize, "the package is larger than 4096 bytes", 0},
      {Fault::kOversizeUnannounced, "the package is larger than 4096 bytes", 0},
      {Fault::kMissing, "the package answered HTTP 404 Not Found", 0},
      {Fault::kBadSignatureText, "the signature file is not valid Base64", 0},
      {Fault::kHttpPackage, "the package location is refused: only https locations are accepted",
       0},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    // More than 8000 bytes, so the two oversize cases exceed their cap of 4096.
    const std::string package = rig.installer() + "# " + std::string(8000, 'p') + "\n";
    switch (c.fault) {
      case Fault::kWrongKey:
        // Signed with a second key pair, while the updater stays configured with the release key.
        rig.offer("1.2.0", package, std::nullopt, &other);
        break;
      case Fault::kTamperedPackage: {
        std::string tampered = package;
        // The package ends in a run of "p" and a newline, so the fifth byte from the end is a "p".
        // Changing it keeps the length, which leaves the signature as the one thing that can tell.
        tampered[tampered.size() - 5] = 'q';
        // Serves the changed bytes with a signature made over the unchanged ones.
        rig.offer("1.2.0", tampered, std::nullopt, nullptr, false, package);
        break;
      }
      case Fault::kTamperedComment: {
        rig.offer("1.2.0", package, "kelo-update 1.1.0 linux-x86_64");
        const auto file = rig.dir / "comment";
        kelo::testing::write_file(file, package);
        std::string text =
            kelo::testing::release_kit().signature_file(file, "kelo-update 1.1.0 linux-x86_64");
        const auto at = text.find("1.1.0");
        // Signs for 1.1.0 and then writes 1.2.0 into the finished signature text. The comment now
        // names the offered version, so the version test alone would pass it; the global signature
        // still covers the old wording and gives the change away.
        text.replace(at, 5, "1.2.0");
        Route feed;
        feed.body =
            kelo::testing::feed_json("1.2.0", rig.url("/pkg.sh"), kelo::testing::base64_of(text));
        rig.route("/latest.json", feed);
        break;
      }
      case Fault::kOtherVersion:
        // A genuine signature over the right bytes, but its trusted comment names 1.1.0 while the
        // feed offers 1.2.0.
        rig.offer("1.2.0", package, "kelo-update 1.1.0 linux-x86_64");
        break;
      case Fault::kLegacy:
        rig.offer("1.2.0", package, std::nullopt, nullptr, true);
        break;
      case Fault::kOversize:
      case Fault::kOversizeUnannounced: {
        rig.services->options.package_cap = 4096;
        rig.offer("1.2.0", package);
        Route big;
        big.body = package;
        // With the length announced the install can refuse from the header; without it the limit
        // has to be applied while the body arrives.
        big.announce_length = c.fault == Fault::kOversize;
        rig.route("/pkg.sh", big);
        break;
      }
      case Fault::kMissing:
        rig.offer("1.2.0", package);
        rig.route("/pkg.sh", Route{.status = 404, .reason = "Not Found"});
        break;
      case Fault::kBadSignatureText: {
        Route feed;
        feed.body = kelo::testing::feed_json("1.2.0", rig.url("/pkg.sh"), "@@@@");
        rig.route("/latest.json", feed);
        break;
      }
      case Fault::kHttpPackage: {
        const auto file = rig.dir / "plain";
        kelo::testing::write_file(file, package);
        Route feed;
        // The signature is genuine and plain http is allowed for loopback, so the refusal comes
        // from the package's host not being a loopback one.
        feed.body = kelo::testing::feed_json(
            "1.2.0", "http://downloads.example.com/pkg.sh",
            kelo::testing::release_kit().feed_signature(file, "kelo-update 1.2.0 linux-x86_64"));
        rig.route("/latest.json", feed);
        break;
      }
    }
    const std::size_t lines = download_lines();
    const Answered answered = rig.install();
    EXPECT_FALSE(answered.ok);
    const std::string prefix = "Update installation failed: " + c.error;
    // Compares the beginning only, so an error may carry further detail after the expected words.
    EXPECT_EQ(answered.text.substr(0, prefix.size()), prefix) << answered.text;
    EXPECT_EQ(rig.ends.load(), 0) << c.error;
    // Also holds when the updates folder was never made, because package_files() gives an empty
    // list for a folder it cannot open.
    EXPECT_TRUE(rig.package_files().empty()) << c.error;
    EXPECT_EQ(download_lines(), lines + c.download_lines) << c.error;
    EXPECT_FALSE(fs::exists(rig.marker())) << c.error;
  }
}

TEST(UpdateCommands, StalledPackageTimesOutAndLeavesNothing) {
  UpdateRig rig;
  rig.services->install_timeout = 500ms;
  const std::string package = rig.installer() + "# " + std::string(100000, 'p') + "\n";
  rig.offer("1.2.0", package);
  Route stalled;
  stalled.body = package;
  // The headers announce more than 100000 bytes, but 20000 arrive before the host falls silent, so
  // the time limit strikes in the middle of the body.
  stalled.stall_at = 20000;
  rig.route("/pkg.sh", stalled);
  const std::size_t lines = download_lines();
  // The limit is 500 ms here; the sentence is fixed text and keeps its 15 minutes.
  expect_error(rig.install(), "Update download timed out after 15 minutes");
  // The answer can come before the abandoned job has cleaned up, so the folder is polled.
  EXPECT_TRUE(wait_until([&] { return rig.package_files().empty(); }))
      << "the abandoned download removes its file";
  EXPECT_EQ(rig.ends.load(), 0);
  EXPECT_EQ(download_lines(), lines);
  rig.server().release();
}

TEST(UpdateCommands, ASecondInstallationIsRefusedWhileOneRuns) {
  // The first installation's job keeps what it captured until the next installation has answered:
  // the window in which its slot must already be free.
  std::mutex mutex;
  // These locals stand before the rig because the runtime's hook refers to them and the rig's
  // harness waits for its jobs as it is destroyed.
  std::condition_variable changed;
  bool next_answered = false;
  int installations = 0;
  util::RuntimeOptions runtime;
  runtime.after_result = [&](const std::string& job) {
    if (job != "Update installation") return;
    std::unique_lock lock(mutex);
    // Holds the first job of this name to get here until the later install has answered. The 20 s
    // limit keeps a failing test from hanging.
    if (++installations == 1) changed.wait_for(lock, 20s, [&] { return next_answered; });
  };
  UpdateRig rig("1.0.10", runtime);
  const std::string package = rig.installer() + "# " + std::string(100000, 'p') + "\n";
  rig.offer("1.2.0", package);
  Route stalled;
  stalled.body = package;
  stalled.stall_at = 1000;
  rig.route("/pkg.sh", stalled);
  std::optional<Answered> first;
  // install() blocks until it is answered, so the stalled first call needs a thread of its own.
  std::thread running([&] { first = rig.install(); });
  // A package request proves that the first installation is under way and holds the slot before
  // the second one asks.
  ASSERT_TRUE(wait_until([&] { return rig.requests_of("/pkg.sh") == 1; }));
  expect_error(rig.install(),
               "Update installation failed: another update installation is already running");
  EXPECT_EQ(rig.requests_of("/latest.json"), 1u) << "the refused call asks nothing";

  // The first ends (its package breaks off short of its length); the next may run.
  rig.server().release();
  running.join();
  ASSERT_TRUE(first.has_value());
  // rfind with position 0 tests whether the text starts with these words; what follows them is
  // left open.
  EXPECT_EQ(first->text.rfind("Update installation failed: the package", 0), 0u) << first->text;
  Route whole;
  whole.body = package;
  rig.route("/pkg.sh", whole);
  // Runs while the hook still holds the first job. If the slot were freed only together with what
  // that job captured, this call would be refused as a second installation.
  const Answered next = rig.install();
  {
    // The flag is set under the lock, so the waiting job cannot miss the change between testing
    // the flag and going to sleep.
    std::lock_guard lock(mutex);
    next_answered = true;
  }
  changed.notify_all();
  EXPECT_TRUE(next.ok) << next.text;
  // The broken and the refused call must not end the program; the one end belongs to the last
  // install.
  EXPECT_EQ(rig.ends.load(), 1);
}
