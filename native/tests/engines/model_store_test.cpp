// The model store on fixture folders: the one name rule, presence, the listing, the deletions and
// the engine reset after the active Parakeet model is deleted. Model files are sparse files of the
// pinned sizes, so the real tables are used without real data.
#include "engines/model_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/support/rejected_models.h"
#include "settings/settings_json.h"
#include "settings/settings_store_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace kelo::engines;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The size the store pins for ggml-base.bin, in bytes. The tests place files of this size, or one
// byte to either side of it, so it has to follow the table's entry.
constexpr std::uint64_t kBase = 147951465;

// The file must exist before resize_file, which fails on a missing path. The growth reads as zero
// bytes and takes next to no disk space where the file system supports holes. That is enough for
// these tests because the listing accepts such a file by its name and size.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
  fs::resize_file(path, size);
}

// Names and sizes come from the table itself, so the set stays complete when the table changes.
// The sizes written out in the tests, such as 93939 for tokens.txt, do not follow it.
void complete_parakeet_set(const fs::path& folder) {
  for (const auto& file : PARAKEET_V3_FILES()) sparse_file(folder / file.label, file.size);
}

// Flattens the result so that one string comparison covers both outcomes: ids joined by commas, ""
// for an empty list, or "error: " and the text. Nothing is sorted here, so the expectations also
// check the order the store returns.
std::string listed(const fs::path& models) {
  auto ids = list_downloaded_models(models);
  if (!ids) return "error: " + ids.error();
  std::string out;
  for (const auto& id : *ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// The name goes into the text exactly as it was given, so the cases also show that a refused name
// is neither trimmed nor stripped of its prefix in the message.
std::string unsupported(const std::string& name) {
  return "Unsupported Whisper model '" + name + "'. Select a model from Kelo settings.";
}

}  // namespace

TEST(ModelStore, ResolveModelId) {
  // 5 + 55 + 4 = 64 characters, the longest name that is still looked up. It fails as unsupported,
  // while one character more fails as an invalid name.
  const std::string long64 = "ggml-" + std::string(55, 'x') + ".bin";
  ASSERT_EQ(long64.size(), 64u);
  const std::string long65 = long64 + "x";
  struct Case {
    std::string name;
    std::string result;  // the id, or "!" + the error
  };
  // At most one "ggml-" in front and one ".bin" behind are taken off, either may be missing, and
  // case counts. "ggml-large-v3-turbo-q5_0.bin" gives "large-v3-turbo-q5_0", but
  // "ggml-ggml-base.bin" still has a prefix left after the first is gone and is refused.
  const Case cases[] = {
      {"base", "base"},
      {"base.bin", "base"},
      {"ggml-base", "base"},
      {"ggml-base.bin", "base"},
      {"ggml-large-v3-turbo-q5_0.bin", "large-v3-turbo-q5_0"},
      {"large-v3-turbo-q5_0.bin", "large-v3-turbo-q5_0"},
      {"large-v3-turbo", "large-v3-turbo"},
      {"parakeet-v3", "parakeet-v3"},
      {"punctuation", "punctuation"},
      {"Base", "!" + unsupported("Base")},
      {"Parakeet-v3", "!" + unsupported("Parakeet-v3")},
      {"GGML-base.bin", "!" + unsupported("GGML-base.bin")},
      {" base", "!" + unsupported(" base")},
      {"ggml-ggml-base.bin", "!" + unsupported("ggml-ggml-base.bin")},
      {"", "!" + unsupported("")},
      {"ggml-.bin", "!" + unsupported("ggml-.bin")},
      {long64, "!" + unsupported(long64)},
      {long65, "!Invalid model name"},
      {std::string(65, 'a'), "!Invalid model name"},
  };
  for (const auto& c : cases) {
    auto id = resolve_model_id(c.name);
    // The "!" keeps the two outcomes apart, so an id can never match an expected error.
    EXPECT_EQ(id ? *id : "!" + id.error(), c.result) << "name: '" << c.name << "'";
  }
}

TEST(ModelStore, ListingOfTheExampleFolder) {
  TempDir dir;
  const fs::path models = dir / "models";
  sparse_file(models / "ggml-base.bin", kBase);
  // 487601966 bytes, one short of the pinned size, so "small" must be missing from the result.
  sparse_file(models / "ggml-small.bin", 487601967 - 1);
  // The name goes on after ".bin", so this does not count as the medium model.
  sparse_file(models / "ggml-medium.bin.6c14d5adee5f8639.part", 1000);
  complete_parakeet_set(models / "parakeet-v3");
  EXPECT_EQ(listed(models), "base,parakeet-v3");

  // A missing folder lists nothing; one that is not a folder cannot be inspected.
  EXPECT_EQ(listed(dir / "absent"), "");
  EXPECT_EQ(listed(models / "ggml-base.bin"),
            "error: Failed to inspect downloaded models: Not a directory (os error 20)");
}

// A model file placed by hand with the pinned name but not the pinned size is not listed; the log
// says once which file was found and why it is not used, the record the report reads keeps it,
// and the file stays where it is.
TEST(ModelStore, AHandPlacedFileOfTheWrongSizeIsNamedOnceAndKept) {
  TempDir dir;
  const fs::path models = dir / "models";
  const fs::path placed = models / "ggml-base.bin";
  sparse_file(placed, 1000);
  sparse_file(models / "parakeet-v3" / "tokens.txt", 7);
  // The whole line with the full path: the temporary folder makes it unique, so lines logged by
  // other tests of the process are not counted.
  const std::string line = "[Models] Not using model file '" + placed.string() +
                           "': its size is 1000 bytes, not the pinned 147951465 bytes; the file "
                           "is kept";
  kelo::testing::test_log_folder();
  EXPECT_EQ(listed(models), "");
  // The second listing meets the same unchanged file and must log nothing; the count of 1 below
  // rests on it.
  EXPECT_EQ(listed(models), "");
  // The Parakeet file is checked after the Whisper files: its line comes last.
  const std::string log =
      kelo::testing::wait_for_log("tokens.txt': its size is 7 bytes, not the pinned 93939 bytes");
  std::size_t count = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("tokens.txt': its size is 7 bytes, not the pinned 93939 bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(fs::file_size(placed), 1000u) << "the user's file is never deleted";

  std::vector<std::string> rejected;
  // The record belongs to the process, not to this folder, so entries from other folders are
  // filtered out by the path's beginning.
  for (const auto& file : rejected_model_files().current()) {
    if (file.path.string().starts_with(models.string())) {
      rejected.push_back(file.path.filename().string() + ": " + file.reason);
    }
  }
  // Exactly two entries: the other Parakeet files are absent, and a file that is not there is not
  // a rejected one.
  EXPECT_EQ(rejected, (std::vector<std::string>{
                          "ggml-base.bin: its size is 1000 bytes, not the pinned 147951465 bytes",
                          "tokens.txt: its size is 7 bytes, not the pinned 93939 bytes"}));

  // Replaced by a file of the pinned size, it is listed and no longer rejected.
  fs::resize_file(placed, kBase);
  // This listing comes before the record is read again, so the store has seen the new size by
  // then.
  EXPECT_EQ(listed(models), "base");
  for (const auto& file : rejected_model_files().current()) EXPECT_NE(file.path, placed);
}

TEST(ModelStore, PresenceEdgeCases) {
  TempDir dir;
  const fs::path models = dir / "models";
  struct Case {
    std::string name;
    // Only stored here and called in the loop after the folder is wiped, so building the table
    // creates no files.
    std::function<void()> make;
    std::string listed;
  };
  const Case cases[] = {
      {"base one byte short", [&] { sparse_file(models / "ggml-base.bin", kBase - 1); }, ""},
      {"base one byte long", [&] { sparse_file(models / "ggml-base.bin", kBase + 1); }, ""},
      {"a folder named like the model", [&] { fs::create_directories(models / "ggml-base.bin"); },
       ""},
      {"a name outside the table", [&] { sparse_file(models / "ggml-foo.bin", kBase); }, ""},
      {"capital prefix", [&] { sparse_file(models / "GGML-base.bin", kBase); }, ""},
      {"doubled prefix", [&] { sparse_file(models / "ggml-ggml-base.bin", kBase); }, ""},
      {"doubled suffix", [&] { sparse_file(models / "ggml-base.bin.bin", kBase); }, ""},
      {"nothing between prefix and suffix", [&] { sparse_file(models / "ggml-.bin", kBase); }, ""},
      {"not UTF-8", [&] { sparse_file(models / "ggml-\xff\xfe.bin", kBase); }, ""},
      {"a link to a complete file",
       [&] {
         // The target lies outside `models`, so the wipe between cases removes only the link.
         // 77691713 is the pinned size of the tiny model: the size is taken through the link, not
         // from the link itself.
         sparse_file(dir / "elsewhere.bin", 77691713);
         fs::create_directories(models);
         fs::create_symlink(dir / "elsewhere.bin", models / "ggml-tiny.bin");
       },
       "tiny"},
      {"a dangling link",
       [&] {
         fs::create_directories(models);
         // The target is never created. The link must count as an absent model and not turn the
         // whole listing into an error.
         fs::create_symlink(dir / "gone.bin", models / "ggml-tiny.bin");
       },
       ""},
      {"parakeet without tokens.txt",
       [&] {
         complete_parakeet_set(models / "parakeet-v3");
         // The set counts only when it is whole; one missing file hides the model although the
         // large ones are in place.
         fs::remove(models / "parakeet-v3" / "tokens.txt");
       },
       ""},
      {"parakeet encoder one byte long",
       [&] {
         complete_parakeet_set(models / "parakeet-v3");
         // One byte too many, 652184282, is refused just as a short file is: sizes must be equal,
         // not merely reached.
         fs::resize_file(models / "parakeet-v3" / "encoder.onnx", 652184281 + 1);
       },
       ""},
      {"parakeet decoder as a folder",
       [&] {
         complete_parakeet_set(models / "parakeet-v3");
         // The file has to go first, because create_directories fails where a regular file already
         // has the name.
         fs::remove(models / "parakeet-v3" / "decoder.onnx");
         fs::create_directories(models / "parakeet-v3" / "decoder.onnx");
       },
       ""},
      {"empty punctuation model",
       [&] { sparse_file(models / "punctuation" / "model.int8.onnx", 0); }, ""},
      {"one-byte punctuation model",
       [&] { sparse_file(models / "punctuation" / "model.int8.onnx", 1); }, "punctuation"},
      {"everything at once, sorted",
       [&] {
         // This model has no pinned size: the cases above refuse 0 bytes and accept 1, so 5 will
         // do.
         sparse_file(models / "punctuation" / "model.int8.onnx", 5);
         complete_parakeet_set(models / "parakeet-v3");
         sparse_file(models / "ggml-large-v3-turbo-q5_0.bin", 574041195);
         sparse_file(models / "ggml-tiny.bin", 77691713);
         // Created last but expected first: the ids come back sorted by name, with the Whisper ids
         // mixed among the other two, not in order of creation or grouped by engine.
         sparse_file(models / "ggml-base.bin", kBase);
       },
       "base,large-v3-turbo-q5_0,parakeet-v3,punctuation,tiny"},
  };
  for (const auto& c : cases) {
    // Without this a complete model from one case would show up in the next. On the first pass the
    // folder does not exist yet, which remove_all accepts.
    fs::remove_all(models);
    c.make();
    EXPECT_EQ(listed(models), c.listed) << c.name;
  }
  // The last case left a full-sized ggml-base.bin here, so the answer is false because of the id,
  // which is not a Whisper model.
  EXPECT_FALSE(whisper_model_present("parakeet-v3", models / "ggml-base.bin"));
  EXPECT_FALSE(parakeet_model_complete(dir / "absent"));
  EXPECT_FALSE(punctuation_model_present(dir / "absent"));
}

TEST(ModelStore, DeletionsOfMissingTargetsSucceedAndKeepWhatLiesBeside) {
  TempDir dir;
  const fs::path models = dir / "models";
  // Not even `models` exists yet. An absent target counts as deleted, so deleting twice is no
  // error.
  EXPECT_TRUE(delete_whisper_model_file(models / "ggml-tiny.bin"));
  EXPECT_TRUE(delete_punctuation_model(models / "punctuation"));
  auto runtime = std::make_shared<kelo::util::Runtime>();
  kelo::core::AppHandle app(runtime);  // no managed state: no server to stop
  EXPECT_TRUE(delete_parakeet_model(app, models / "parakeet-v3"));

  sparse_file(models / "ggml-base.bin", kBase);
  // This name and the next begin with the model's full file name; a deletion that matched by
  // prefix would take them too.
  sparse_file(models / "ggml-base.bin.60ed5bc3dd14eea8.part", 10);
  sparse_file(models / "ggml-base.bin.previous", 10);
  complete_parakeet_set(models / "parakeet-v3");
  sparse_file(models / "punctuation" / "model.int8.onnx", 3);
  ASSERT_TRUE(delete_whisper_model_file(models / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(models / "ggml-base.bin.60ed5bc3dd14eea8.part"));
  EXPECT_TRUE(fs::exists(models / "ggml-base.bin.previous"));
  ASSERT_TRUE(delete_parakeet_model(app, models / "parakeet-v3"));
  EXPECT_FALSE(fs::exists(models / "parakeet-v3"));
  // The folder itself goes, not only the model file in it.
  ASSERT_TRUE(delete_punctuation_model(models / "punctuation"));
  EXPECT_FALSE(fs::exists(models / "punctuation"));

  // A folder in the model file's place is not removed by the file deletion.
  fs::create_directories(models / "ggml-tiny.bin");
  // std::filesystem::remove would take away an empty folder like this one, so the deletion has to
  // be of a kind that refuses folders.
  EXPECT_EQ(delete_whisper_model_file(models / "ggml-tiny.bin").error(),
            "Failed to delete model file: Is a directory (os error 21)");
  // A folder that sits below a file cannot be reached.
  EXPECT_EQ(delete_punctuation_model(models / "ggml-base.bin.previous" / "punctuation").error(),
            "Failed to delete punctuation model: Not a directory (os error 20)");
  // Only a target that is not there counts as success, as at the top of this test; a path that
  // cannot be followed is reported. The ".previous" file used as the parent is the one the
  // deletion above left in place.
  EXPECT_EQ(delete_parakeet_model(app, models / "ggml-base.bin.previous" / "parakeet-v3").error(),
            "Failed to delete parakeet directory: Not a directory (os error 20)");
}

TEST(ModelStore, ListingOnTheBlockingPoolNeedsTheDataFolder) {
  TempDir dir;
  auto runtime = std::make_shared<kelo::util::Runtime>();
  kelo::core::AppHandle app(runtime);
  ModelStoreConfig config = default_model_store_config();
  // Replacing this hook keeps the test away from the user's real data folder. The listing looks in
  // "models" below the folder it returns.
  config.local_data_dir = [&]() -> kelo::util::Result<fs::path> { return dir.path(); };
  sparse_file(dir / "models" / "ggml-base.bin", kBase);
  EXPECT_EQ(list_downloaded_models_async(app, config).value(), std::vector<std::string>{"base"});
  config.local_data_dir = []() -> kelo::util::Result<fs::path> {
    return kelo::util::fail("neither XDG_DATA_HOME nor HOME names a folder");
  };
  // The hook's own reason is kept and a prefix is put before it.
  EXPECT_EQ(list_downloaded_models_async(app, config).error(),
            "Failed to get app local data dir: neither XDG_DATA_HOME nor HOME names a folder");
}

// Gives each test a config whose store is the fixture's own `store_`. The reset and the test's
// saves therefore go through one store object, which the racing test depends on, and the fixture's
// `fault` hook sees the file operations of both.
class EngineReset : public kelo::testing::SettingsStoreFixture {
 protected:
  void SetUp() override {
    kelo::testing::test_log_folder();
    config = default_model_store_config();
    // The config only points at the store. `store_` belongs to the base class and so is destroyed
    // after `config`.
    config.settings_store = &store_;
  }
  // The hotkey is set so that the tests can see it survive the reset. A failed ASSERT leaves only
  // this helper: the failure is recorded, but the calling test goes on.
  void store(const std::string& engine, const std::string& model) {
    auto s = english_defaults();
    s.local_engine = engine;
    s.model_name = model;
    s.hotkey = "Ctrl+Shift+K";
    ASSERT_TRUE(store_.save_settings(s));
  }
  kelo::settings::Settings loaded() { return store_.load_settings().value(); }

  ModelStoreConfig config;
};

TEST_F(EngineReset, SwitchesOnlyFromParakeetAndKeepsEverythingElse) {
  store("parakeet", "parakeet-v3");
  {
    // A second saved change beside the hotkey, so that a reset that rebuilt the settings instead
    // of editing them would be noticed.
    auto s = loaded();
    s.transcription_mode = "local";
    ASSERT_TRUE(store_.save_settings(s));
  }
  const std::string line =
      "[INFO] [Models] Deleted the active parakeet model; switching local engine to whisper/base";
  // The log is the process's: count from what it holds now.
  const auto logged = [&] {
    return kelo::testing::count_occurrences(kelo::testing::flush_test_log(), line);
  };
  const std::size_t earlier = logged();
  ASSERT_TRUE(reset_engine_if_parakeet_deleted(config));
  auto s = loaded();
  EXPECT_EQ(s.local_engine, "whisper");
  EXPECT_EQ(s.model_name, "base");
  EXPECT_EQ(s.transcription_mode, "local");
  EXPECT_EQ(s.hotkey, "Ctrl+Shift+K");
  EXPECT_EQ(logged(), earlier + 1);

  // With Whisper selected nothing is written.
  store("whisper", "small");
  struct stat before {};
  // The inode number is compared later: a save that moves a new file into place would change it,
  // even if the contents were the same.
  ASSERT_EQ(::stat(settings_path().c_str(), &before), 0);
  int writes = 0;
  // Installed after `store`, so that its write is not counted. Returning 0 lets the file operation
  // go ahead.
  fault = [&](kelo::settings::FileOp op, const fs::path&) {
    if (op == kelo::settings::FileOp::CreateTemp) ++writes;
    return 0;
  };
  ASSERT_TRUE(reset_engine_if_parakeet_deleted(config));
  EXPECT_EQ(writes, 0);
  struct stat after {};
  ASSERT_EQ(::stat(settings_path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(loaded().model_name, "small");
  EXPECT_EQ(logged(), earlier + 1);
}

TEST_F(EngineReset, FailuresAreAnsweredWithTheStoresText) {
  // Written straight to the file, past save_settings, so that the reset is the first to meet the
  // unknown engine. The store's error must come through without a prefix.
  write_settings(R"({"local_engine": "vosk"})");
  EXPECT_EQ(reset_engine_if_parakeet_deleted(config).error(), "Unsupported local engine: vosk");
}

// A save that arrives while the reset is reading the settings is applied after the reset's write,
// never overwritten by the reset's older copy.
TEST_F(EngineReset, ASaveRacingTheResetIsNotLost) {
  store("parakeet", "parakeet-v3");
  // Two promises fix the order of the race: `reset_reading` tells the test that the reset has
  // arrived at its read, and `let_reset_read` keeps it there until the save has been started.
  std::promise<void> reset_reading;
  std::promise<void> let_reset_read;
  auto let = let_reset_read.get_future().share();
  std::atomic<bool> held{false};
  // Only the first read of settings.json is held. `exchange` comes last in the condition, so other
  // operations do not use up that one turn, and later reads pass freely; a second set_value would
  // throw.
  fault = [&](kelo::settings::FileOp op, const fs::path& path) {
    if (op == kelo::settings::FileOp::Read && path.filename() == "settings.json" &&
        !held.exchange(true)) {
      reset_reading.set_value();
      let.wait();
    }
    return 0;
  };
  auto reset =
      std::async(std::launch::async, [&] { return reset_engine_if_parakeet_deleted(config); });
  // The save may start only once the reset is inside its read. Started earlier, it could finish
  // first, the reset would find Whisper selected and write nothing, and there would be no race to
  // test.
  reset_reading.get_future().wait();
  auto save = std::async(std::launch::async, [&] {
    auto s = english_defaults();
    s.local_engine = "whisper";
    s.model_name = "small";
    s.hotkey = "Alt+B";
    return store_.save_settings(s);
  });
  // The save cannot finish while the reset holds the settings.
  EXPECT_EQ(save.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  let_reset_read.set_value();
  ASSERT_TRUE(reset.get());
  ASSERT_TRUE(save.get());
  auto s = loaded();
  // Had the reset's copy been written last, these would be "Ctrl+Shift+K" and "base".
  EXPECT_EQ(s.hotkey, "Alt+B");
  EXPECT_EQ(s.model_name, "small");
}
