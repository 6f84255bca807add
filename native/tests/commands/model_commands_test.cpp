// The four model commands through the real command table and the dispatcher, on private folders
// (XDG_CONFIG_HOME and XDG_DATA_HOME point into the test's folder, so the real settings store and
// the real data folder are used), with small model tables served on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "artifacts/artifact_state.h"
#include "artifacts/model_downloads.h"
#include "command_harness.h"
#include "commands/command_table.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "settings/settings_store.h"
#include "support/child_helpers.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"

using kelo::testing::eventually;

using namespace std::chrono_literals;
using namespace kelo;
using kelo::testing::Answered;
using kelo::testing::CommandHarness;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;
using kelo::testing::read_file;
using kelo::testing::sha256_of;
using kelo::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each byte depends only on its position and the seed, so a body built twice is identical and the
// hash put in the model table matches what the server sends. Another seed shifts the sequence:
// byte i under seed 1 equals byte i + 1 under seed 0, enough to give each file its own hash.
std::string model_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  }
  return out;
}

// The refusal quotes the name exactly as the caller typed it, so pass the raw argument here and
// not a canonical id.
std::string unsupported(const std::string& name) {
  return "Unsupported Whisper model '" + name + "'. Select a model from Kelo settings.";
}

// The prefix lets one string comparison check both the outcome and the text. A successful answer's
// text is JSON, hence "ok: null" and "ok: []", while an error is plain text.
std::string answer_text(const Answered& a) { return (a.ok ? "ok: " : "error: ") + a.text; }

// Each test runs commands through `call`, which dispatches into the real table. Downloads fetch
// from `server`, whose requests land in `serve`, and progress events come back through the window
// emitter into `events`. The tests then compare answers, events, registrations and the files on
// disk.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kelo::testing::test_log_folder();
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    harness.table = commands::build_command_table();
    harness.app().manage(artifacts_state);
    harness.app().manage(engine_state);
    // Each event is kept as its name, a space and the payload. The payload is an ordered_json, so
    // its keys keep their order and tests can compare whole strings. The lock is needed because a
    // download may run on a std::async thread while the test reads the list.
    harness.app().events().set_window_emitter(
        [this](const std::string& event, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mutex);
          events.push_back(event + " " + payload.dump());
        });

    // Size and hash of the base model come from the very bytes `serve` sends. The tiny entry
    // promises 4 bytes, but the default `serve` answers its path with an empty body; the tests
    // only cancel or delete it.
    services->store.whisper_models = {
        {"ggml-base.bin", server.url("/ggml-base.bin"), sha256_of(base_body), base_body.size()},
        {"ggml-tiny.bin", server.url("/ggml-tiny.bin"), sha256_of("tiny"), 4}};
    services->store.parakeet_files.clear();
    // The loop below adds to this total, so it has to start from zero. Four files of 700 bytes
    // bring it to 2800, the figure the Parakeet progress event must show.
    services->parakeet_total = 0;
    for (const char* label : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
      // The seed is the number of bodies made so far, 0 to 3, so no two files share their bytes
      // and one served in place of another would not match its hash.
      const std::string body = model_bytes(700, static_cast<unsigned>(parakeet_bodies.size()));
      parakeet_bodies.push_back(body);
      // Entries are added to both lists in step. `serve` uses an index into `parakeet_files` to
      // pick from `parakeet_bodies`, so the two must keep the same order and length.
      services->store.parakeet_files.push_back(
          {label, server.url(std::string("/p/") + label), sha256_of(body), body.size()});
      services->parakeet_total += body.size();
    }
    services->stall_timeout = 10s;
    harness.app().manage(services);
  }

  void serve(const RawRequest& r, RawConnection& c) {
    std::function<void(const RawRequest&, RawConnection&)> custom;
    {
      // The handler is copied under the lock and called after it is released. A handler may block
      // until the test releases it, and meanwhile the emitter and `taken_events` need the same
      // mutex.
      std::lock_guard lock(mutex);
      custom = handler;
    }
    // A custom handler replaces the default answers for every path, not just for the one a test
    // cares about.
    if (custom) return custom(r, c);
    // A path that matches no model still gets status 200, with an empty body.
    std::string body = r.target == "/ggml-base.bin" ? base_body : "";
    for (std::size_t i = 0; i < services->store.parakeet_files.size(); ++i) {
      if (r.target == "/p/" + services->store.parakeet_files[i].label) body = parakeet_bodies[i];
    }
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(body.size())}}));
    c.write(body);
  }

  Answered call(const std::string& command, json args = json::object()) {
    auto answered = harness.dispatch(command, std::move(args));
    // A command the harness does not dispatch becomes an ordinary failed answer, so the comparison
    // reports it by text and no empty optional is dereferenced.
    if (!answered) return Answered{false, "not dispatched", 0};
    return *answered;
  }
  Answered call_model(const std::string& command, const std::string& name) {
    return call(command, {{"modelName", name}});
  }

  std::vector<std::string> taken_events() {
    std::lock_guard lock(mutex);
    // Taking the events also empties the list, so each call returns only what was emitted since
    // the previous one. Tests rely on this to show that a single step emitted nothing.
    return std::exchange(events, {});
  }

  // Starts from the defaults and overwrites whatever was stored. A failed ASSERT in here leaves
  // only this helper; the calling test carries on.
  void store_engine(const std::string& engine, const std::string& model) {
    auto s = settings::default_settings();
    s.local_engine = engine;
    s.model_name = model;
    s.transcription_mode = "local";
    ASSERT_TRUE(settings::save_settings(s));
  }
  // This path and `models()` follow the variables set in SetUp. They let a test look at the disk
  // directly instead of trusting the commands' answers.
  fs::path settings_file() const { return dir / "config" / "com.kelo.app" / "settings.json"; }
  fs::path models() const { return dir / "data" / "com.kelo.app" / "models"; }

  kelo::testing::TempDir dir;
  kelo::testing::ScopedEnv env;
  CommandHarness harness;
  std::shared_ptr<artifacts::ArtifactState> artifacts_state =
      std::make_shared<artifacts::ArtifactState>();
  std::shared_ptr<engines::EngineState> engine_state = std::make_shared<engines::EngineState>();
  std::shared_ptr<artifacts::ModelServices> services = std::make_shared<artifacts::ModelServices>();
  // Guards `events` and `handler`, which the test's thread shares with server and download
  // threads. A test may set `handler` without it only while no request can be in flight.
  std::mutex mutex;
  std::vector<std::string> events;
  std::function<void(const RawRequest&, RawConnection&)> handler;
  std::string base_body = model_bytes(6000, 9);
  std::vector<std::string> parakeet_bodies;
  // Declared last, so it is built after the members `serve` reads and destroyed before them.
  // Moving it up would let those members go while the server still exists.
  RawHttpServer server{[this](const RawRequest& r, RawConnection& c) { serve(r, c); }};
};

}  // namespace

TEST_F(ModelCommands, TextsOfEachCommand) {
  // Sixty-five plain letters are answered with "Invalid model name" and not the unsupported text,
  // so a name this long is turned away before it is looked up.
  const std::string long65(65, 'b');
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // The rows share one fixture and run in order, so state carries over: the cancel of "tiny"
  // leaves the mark checked at the end, and the later deletion of "tiny" must not clear it. Names
  // are case-sensitive, as "Base" and "Parakeet-v3" show. "punctuation" can be deleted but not
  // downloaded by command.
  const Case cases[] = {
      {"get_downloaded_models", json::object(), "ok: []"},
      {"download_model_command", {{"modelName", "Base"}}, "error: " + unsupported("Base")},
      {"download_model_command", {{"modelName", long65}}, "error: Invalid model name"},
      {"download_model_command",
       {{"modelName", "punctuation"}},
       "error: " + unsupported("punctuation")},
      {"cancel_model_download", {{"modelName", "large"}}, "error: " + unsupported("large")},
      {"cancel_model_download", {{"modelName", "tiny"}}, "ok: null"},
      {"delete_model_command",
       {{"modelName", "Parakeet-v3"}},
       "error: " + unsupported("Parakeet-v3")},
      {"delete_model_command", {{"modelName", "tiny"}}, "ok: null"},
      {"delete_model_command", {{"modelName", "punctuation"}}, "ok: null"},
      {"download_model_command", json::object(),
       "error: invalid args `modelName` for command `download_model_command`: command "
       "download_model_command missing required key modelName"},
      {"delete_model_command",
       {{"modelName", 3}},
       "error: invalid args `modelName` for command `delete_model_command`: invalid type: "
       "integer, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(call(c.command, c.args)), c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(taken_events().empty());
  EXPECT_EQ(server.request_count(), 0u);
  // Neither the refused download nor the successful deletion may leave a registration behind, as
  // that would block the model's next download.
  EXPECT_FALSE(artifacts_state->download_registries.is_model_download_active("punctuation"));
  // The cancel of "tiny" with nothing running does not stop a later download of it.
  EXPECT_TRUE(artifacts_state->download_registries.is_download_cancelled("tiny"));
}

TEST_F(ModelCommands, DownloadCancelAndDeleteOfAWhisperModel) {
  // The server holds the first request until the test lets it go, then trickles the body.
  handler = [this](const RawRequest&, RawConnection& c) {
    // Blocks until the test calls `server.release()`, so the checks below run while the download
    // is certain to be unfinished.
    c.hold();
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(base_body.size())}}));
    // 6000 bytes in pieces of 64 make 94 writes, the last of 48 bytes. With 5 ms after each, the
    // body takes about half a second, which leaves the download time to notice the cancel before
    // it could complete. A failed write ends the loop early.
    for (std::size_t at = 0; at < base_body.size(); at += 64) {
      if (!c.write(std::string_view(base_body).substr(at, 64))) return;
      std::this_thread::sleep_for(5ms);
    }
  };
  // The command answers only once the download has ended, so it needs its own thread while the
  // test sends the others.
  auto running = std::async(
      std::launch::async, [this] { return call_model("download_model_command", "ggml-base.bin"); });
  // Once the request has arrived the download is surely under way, so the refusals below do not
  // depend on timing.
  ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
  EXPECT_EQ(answer_text(call_model("download_model_command", "base")),
            "error: A download for 'base' is already running");
  EXPECT_EQ(answer_text(call_model("delete_model_command", "ggml-base.bin")),
            "error: Cannot delete 'base' while its download is active");
  // Three spellings, "ggml-base.bin", "base" and "base.bin", all reach the same download. The
  // cancel has to come before the release, or the body could start flowing first, and it answers
  // without waiting for the download to end.
  EXPECT_EQ(answer_text(call_model("cancel_model_download", "base.bin")), "ok: null");
  server.release();
  const Answered cancelled = running.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_NE(cancelled.text.find("cancelled"), std::string::npos) << cancelled.text;
  EXPECT_EQ(answer_text(call("get_downloaded_models")), "ok: []");
  // Only the opening event at 0 bytes is expected: a cancelled download reports its end through
  // the command's error, not through an event.
  EXPECT_EQ(taken_events(), std::vector<std::string>{
                                R"(model-download-progress {"model":"base","downloaded":0,)"
                                R"("total":6000,"percentage":0.0,"done":false,"status":null})"});

  // Then a whole download: events under the canonical id, the model listed, then deleted.
  {
    // The server's thread may still be in the old handler. It runs on its own copy, so clearing
    // the member here does not disturb it.
    std::lock_guard lock(mutex);
    handler = nullptr;
  }
  // Succeeds although the same model was cancelled a moment ago, so the earlier cancel must not
  // carry over.
  EXPECT_EQ(answer_text(call_model("download_model_command", "ggml-base.bin")), "ok: null");
  const auto seen = taken_events();
  // How many progress events appear depends on how the bytes arrive, so only a lower bound, the id
  // in each and the exact last event are checked.
  ASSERT_GE(seen.size(), 4u);
  for (const auto& e : seen) EXPECT_NE(e.find(R"({"model":"base",)"), std::string::npos) << e;
  EXPECT_EQ(seen.back(), R"(model-download-progress {"model":"base","downloaded":6000,)"
                         R"("total":6000,"percentage":100.0,"done":true,"status":"done"})");
  EXPECT_EQ(answer_text(call("get_downloaded_models")), R"(ok: ["base"])");

  store_engine("whisper", "base");
  const std::string before = read_file(settings_file());
  EXPECT_EQ(answer_text(call_model("delete_model_command", "ggml-base.bin")), "ok: null");
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_EQ(read_file(settings_file()), before) << "model_name keeps naming the deleted model";
  EXPECT_EQ(answer_text(call("get_downloaded_models")), "ok: []");
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(ModelCommands, DeletingParakeetStopsTheServerAndResetsOnlyAnActiveParakeetEngine) {
  ASSERT_EQ(answer_text(call_model("download_model_command", "parakeet-v3")), "ok: null");
  // One progress run covers all four files: the total is 4 × 700 = 2800, not the size of the last
  // file.
  EXPECT_EQ(taken_events().back(),
            R"(model-download-progress {"model":"parakeet-v3","downloaded":2800,"total":2800,)"
            R"("percentage":100.0,"done":true,"status":"done"})");
  EXPECT_EQ(answer_text(call("get_downloaded_models")), R"(ok: ["parakeet-v3"])");
  store_engine("parakeet", "parakeet-v3");

  // A resident server record with a real child on a published port.
  auto child = platform::spawn_process(kelo::testing::fake_child({"--sleep", "60000"}));
  ASSERT_TRUE(child) << child.error();
  // Read before the child is moved into the slot, as the moved-from handle cannot be relied on
  // afterwards.
  const pid_t pid = static_cast<pid_t>(child->id());
  {
    // The inner scope releases the slot's lock before the deletion, which has to empty this same
    // slot.
    auto slot = engines::lock_parakeet_server_slot(*engine_state);
    slot->emplace(engines::ParakeetServer{engines::ServerChild(std::move(*child), std::nullopt, {}),
                                          "cpu", "/fake", 4321});
  }
  engine_state->parakeet_port = 4321;

  const std::string line =
      "[INFO] [Models] Deleted the active parakeet model; switching local engine to whisper/base";
  // The log is the process's: count from what it holds now.
  const auto logged = [&] {
    return kelo::testing::count_occurrences(kelo::testing::flush_test_log(), line);
  };
  const std::size_t earlier = logged();
  EXPECT_EQ(answer_text(call_model("delete_model_command", "parakeet-v3")), "ok: null");
  EXPECT_FALSE(engines::lock_parakeet_server_slot(*engine_state)->has_value());
  EXPECT_EQ(engine_state->parakeet_port.load(), 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A dead child that nobody has
  // waited for still counts as existing, so a failure here proves both the end and the reaping.
  EXPECT_NE(::kill(pid, 0), 0) << "the server child has ended and was reaped";
  EXPECT_FALSE(fs::exists(models() / "parakeet-v3"));
  auto stored = settings::load_settings().value();
  EXPECT_EQ(stored.local_engine, "whisper");
  EXPECT_EQ(stored.model_name, "base");
  EXPECT_EQ(stored.transcription_mode, "local");
  EXPECT_EQ(logged(), earlier + 1);
  EXPECT_EQ(answer_text(call("get_downloaded_models")), "ok: []");

  // Whisper selected: the folder (absent now) is handled and settings.json is left alone.
  struct stat before {};
  ASSERT_EQ(::stat(settings_file().c_str(), &before), 0);
  EXPECT_EQ(answer_text(call_model("delete_model_command", "parakeet-v3")), "ok: null");
  struct stat after {};
  ASSERT_EQ(::stat(settings_file().c_str(), &after), 0);
  // A file replaced through a rename would have a new inode. By now the stored engine is whisper,
  // so this second deletion must leave the settings alone and add no log line.
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
  EXPECT_EQ(logged(), earlier + 1);
  EXPECT_TRUE(taken_events().empty()) << "a deletion emits nothing";
}

// While a deletion runs it holds the id's registration: a download of that model, or a second
// deletion, is refused until it ends.
TEST_F(ModelCommands, ADownloadStartedDuringADeletionIsRefused) {
  // Held in an optional so that the lock can be dropped at a chosen point in the middle of the
  // test.
  std::optional<util::GuardedLock<std::monostate>> lifecycle;
  lifecycle.emplace(engine_state->parakeet_lifecycle.lock());  // the deletion's server stop waits
  auto deleting = std::async(std::launch::async,
                             [this] { return call_model("delete_model_command", "parakeet-v3"); });
  // The registration shows up while the lifecycle lock is still held here, so the deletion
  // registers the id before it waits for the server stop.
  ASSERT_TRUE(eventually([&] {
    return artifacts_state->download_registries.is_model_download_active("parakeet-v3");
  }));
  EXPECT_EQ(answer_text(call_model("download_model_command", "parakeet-v3")),
            "error: A download for 'parakeet-v3' is already running");
  EXPECT_EQ(answer_text(call_model("delete_model_command", "parakeet-v3")),
            "error: Cannot delete 'parakeet-v3' while its download is active");
  // Other models are not held up.
  EXPECT_EQ(answer_text(call_model("delete_model_command", "tiny")), "ok: null");
  // Must come before `deleting.get()`: the deletion waits for this lock, and the two would
  // otherwise wait for each other forever.
  lifecycle.reset();
  EXPECT_EQ(answer_text(deleting.get()), "ok: null");
  EXPECT_FALSE(artifacts_state->download_registries.is_model_download_active("parakeet-v3"));
  EXPECT_EQ(answer_text(call_model("download_model_command", "parakeet-v3")), "ok: null");
  // Four requests are the four Parakeet files of the last download, so the refused one never
  // reached the server.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(ModelCommands, WithoutADataFolder) {
  // Both have to go, since HOME is the fallback when XDG_DATA_HOME is unset.
  env.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
  const std::string text =
      "error: Failed to get app local data dir: neither XDG_DATA_HOME nor HOME names a folder";
  EXPECT_EQ(answer_text(call("get_downloaded_models")), text);
  EXPECT_EQ(answer_text(call_model("download_model_command", "base")), text);
  EXPECT_EQ(answer_text(call_model("download_model_command", "parakeet-v3")), text);
  EXPECT_EQ(answer_text(call_model("delete_model_command", "tiny")), text);
  // A deletion that fails on the missing folder must still give up its registration.
  EXPECT_FALSE(artifacts_state->download_registries.is_model_download_active("tiny"));
}
