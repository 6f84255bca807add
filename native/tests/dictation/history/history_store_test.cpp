// The history store on private folders with the real per-user encryption: adds, limits, the legacy
// migration, damaged files moved aside, clearing, the lock, and a search of the whole home for a
// dictated phrase in plain text.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "core/app_handle.h"
#include "dictation/history/history_job.h"
#include "dictation/history/history_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The fixed time of the test clock in milliseconds. It ends up both in the timestamps of entries
// and in the names of files moved aside, so the tests can predict them exactly.
constexpr std::int64_t kNow = 1700000000123;

// The tests call store() anew for each operation, so an entry is seen again only if it went
// through the file. What the stores share is the folder, the key, the clock, the fault hook and
// the lock of the fixture.
class HistoryStoreTest : public ::testing::Test {
 protected:
  HistoryStoreTest() { (void)testing::test_log_folder(); }

  // Without an argument the store uses the fixture's key; another key makes it act as a different
  // user. The hooks read `fault` and `clock_ms` at the time of each call, so a test may change
  // them at any point. The store refers to the fixture through `this` and `lock_` and must not
  // outlive it.
  HistoryStore store(std::shared_ptr<const settings::UserCrypto> crypto = nullptr) {
    return HistoryStore(HistoryStoreOptions{
        .data_dir = [this]() -> util::Result<fs::path> { return data(); },
        .crypto = crypto ? crypto : crypto_,
        .faults = [this](settings::FileOp op,
                         const fs::path& path) { return fault ? fault(op, path) : 0; },
        .clock =
            [this] {
              return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms));
            },
        .lock = &lock_});
  }
  fs::path data() const { return dir_ / "data" / "com.kelo.app"; }
  fs::path encrypted() const { return data() / "history.dpapi"; }
  fs::path legacy() const { return data() / "history.json"; }
  // All names in the data folder, so that comparing the whole set also reveals temporary or moved
  // files left behind. A missing folder gives an empty set.
  std::set<std::string> files() const {
    std::set<std::string> names;
    if (!fs::exists(data())) return names;
    for (const auto& entry : fs::directory_iterator(data()))
      names.insert(entry.path().filename().string());
    return names;
  }
  // A failed read is reported but does not stop the test; the list is then empty.
  std::vector<std::string> texts() {
    auto read = store().read_history();
    EXPECT_TRUE(read.ok()) << read.error();
    std::vector<std::string> out;
    for (const auto& entry : read.value_or(std::vector<HistoryEntry>{})) out.push_back(entry.text);
    return out;
  }
  // Creates the folder first, because the store makes it only when it writes.
  void write_legacy(const std::string& json) {
    fs::create_directories(data());
    write_file(legacy(), json);
  }

  testing::TempDir dir_;
  // The key lies in a folder beside the data folder, so it never appears in files().
  std::shared_ptr<settings::UserCrypto> crypto_ = std::make_shared<settings::UserCrypto>(
      [this]() -> util::Result<fs::path> { return dir_ / "keys" / "user.key"; });
  // Shared by every store of a test, as separate stores have to exclude each other when they work
  // on the same file.
  util::Lock lock_{"history"};
  std::int64_t clock_ms = kNow;
  // Gives the errno value that a file operation should fail with, or 0 to let it run. Left empty,
  // nothing fails.
  settings::FileFaultHook fault;
};

// Reading a history that does not exist is no error and must leave no trace on the disk, not even
// the folder.
TEST_F(HistoryStoreTest, NothingIsCreatedUntilTheFirstEntry) {
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(fs::exists(data()));
  ASSERT_TRUE(store().add_history_entry("first words", "cloud", std::nullopt, 0));
  // The exact set proves that no temporary file of the write remains.
  EXPECT_EQ(files(), std::set<std::string>{"history.dpapi"});
  EXPECT_EQ(testing::file_mode(encrypted()), 0600u);
  EXPECT_EQ(read_file(encrypted()).find("first words"), std::string::npos);

  auto read = store().read_history();
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0), (HistoryEntry{"first words", kNow, "cloud", std::nullopt, 0}));
  // Decrypts the file without the store, to check that what lies inside is the compact JSON with
  // the engine and the zero time left out.
  auto plain = crypto_->unprotect(read_file(encrypted()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain,
            "[{\"text\":\"first words\",\"timestamp_ms\":1700000000123,\"mode\":\"cloud\"}]");
}

// With 51 adds and room for 50, the last add pushes out "entry 1": the front is "entry 51" and the
// back is "entry 2".
TEST_F(HistoryStoreTest, KeepsTheNewestFiftyNewestFirst) {
  for (int i = 1; i <= 51; ++i) {
    // Moves the clock so that each entry has a timestamp of its own; the front one must carry kNow
    // + 51.
    clock_ms = kNow + i;
    ASSERT_TRUE(store().add_history_entry("entry " + std::to_string(i), "local", "whisper", i));
  }
  auto read = store().read_history();
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 50u);
  EXPECT_EQ(read->front(),
            (HistoryEntry{"entry 51", std::uint64_t(kNow + 51), "local", "whisper", 51}));
  EXPECT_EQ(read->back().text, "entry 2");
}

// 100000 emoji take 400000 bytes and are accepted, while 100001 letters take about a quarter of
// that and are refused.
TEST_F(HistoryStoreTest, ATextIsLimitedByCharactersNotBytes) {
  const std::string at_limit(100000, 'a');
  std::string four_byte;
  for (int i = 0; i < 100000; ++i) four_byte += "😀";
  EXPECT_TRUE(store().add_history_entry(at_limit, "cloud", std::nullopt, 0));
  EXPECT_TRUE(store().add_history_entry(four_byte, "cloud", std::nullopt, 0));
  const auto over = store().add_history_entry(at_limit + "a", "cloud", std::nullopt, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "History entry exceeds 100000 characters");
  // The refused text must leave the stored history as it was, with the two accepted texts newest
  // first.
  EXPECT_EQ(texts(), (std::vector<std::string>{four_byte, at_limit}));
}

TEST_F(HistoryStoreTest, APlainLegacyHistoryIsMigratedOnceAndDeleted) {
  write_legacy(
      R"([{"text":"old one","timestamp_ms":5,"mode":"local","engine":"whisper","processing_ms":9}])");
  // A read alone is enough to migrate: it returns the old entries, writes them encrypted and
  // deletes the plain file.
  EXPECT_EQ(texts(), std::vector<std::string>{"old one"});
  EXPECT_EQ(files(), std::set<std::string>{"history.dpapi"});
  ASSERT_TRUE(store().add_history_entry("new one", "cloud", std::nullopt, 0));
  EXPECT_EQ(texts(), (std::vector<std::string>{"new one", "old one"}));

  // Once the encrypted file exists, a plain one is neither read nor removed by a load.
  write_legacy(R"([{"text":"ignored","timestamp_ms":5,"mode":"cloud"}])");
  EXPECT_EQ(texts(), (std::vector<std::string>{"new one", "old one"}));
  EXPECT_TRUE(fs::exists(legacy()));
}

// A read reports the damage as an error, while an add carries on and succeeds, since the new entry
// must not be lost to an old broken file. In both cases the damaged file is kept under another
// name.
TEST_F(HistoryStoreTest, AnInvalidLegacyHistoryIsMovedAsideAndTheNewEntryKept) {
  write_legacy("[{\"text\":\"broken\"");
  auto read = store().read_history();
  ASSERT_FALSE(read.ok());
  const std::string moved = (data() / ("history.corrupt-" + std::to_string(kNow))).string();
  // Looking with rfind at position 0 tests for a prefix; the parser's reason that follows is left
  // open.
  EXPECT_EQ(read.error().rfind("Legacy history was invalid and moved to " + moved + ": ", 0), 0u)
      << read.error();
  // The error comes only once. With the damaged file out of the way the next read finds no history
  // and succeeds.
  EXPECT_TRUE(texts().empty());

  write_legacy("not json");
  // One millisecond later the name for a moved file is free again; at the same time it would be
  // taken and the second file would get a longer name.
  clock_ms += 1;
  ASSERT_TRUE(store().add_history_entry("kept", "cloud", std::nullopt, 0));
  EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
  EXPECT_EQ(files(),
            (std::set<std::string>{"history.dpapi", "history.corrupt-" + std::to_string(kNow),
                                   "history.corrupt-" + std::to_string(kNow + 1)}));
}

// A file that this key cannot open may still be readable with another, so its bytes must survive
// every path: a read, an add, and a second move that meets a name already in use.
TEST_F(HistoryStoreTest, AnUndecryptableHistoryIsMovedAsideNeverOverwritten) {
  ASSERT_TRUE(store().add_history_entry("from another account", "cloud", std::nullopt, 0));
  const std::string blob = read_file(encrypted());
  // A key from another path cannot decrypt what the fixture's key wrote, which imitates a file
  // from a different account.
  auto other_key = std::make_shared<settings::UserCrypto>(
      [this]() -> util::Result<fs::path> { return dir_ / "other" / "user.key"; });

  auto read = store(other_key).read_history();
  ASSERT_FALSE(read.ok());
  const fs::path moved = data() / ("history.corrupt-" + std::to_string(kNow));
  EXPECT_EQ(read.error().rfind("History could not be decrypted and was moved to " + moved.string() +
                                   ": DPAPI decryption failed: ",
                               0),
            0u)
      << read.error();
  // The move keeps the bytes unchanged, so the right key could still open them.
  EXPECT_EQ(read_file(moved), blob);
  EXPECT_TRUE(store(other_key).read_history()->empty());

  // The same damage met by an add: moved aside under a unique name (the plain one is taken in
  // this millisecond), and the new entry starts the history again.
  write_file(encrypted(), blob);
  ASSERT_TRUE(store(other_key).add_history_entry("after the move", "cloud", std::nullopt, 0));
  EXPECT_EQ(read_file(moved), blob) << "an earlier copy was replaced";
  // When the plain name is taken, the process number and a counter are added. For process 4321
  // that gives history.corrupt-1700000000123-4321-1.
  const std::string unique =
      "history.corrupt-" + std::to_string(kNow) + "-" + std::to_string(::getpid()) + "-1";
  EXPECT_EQ(read_file(data() / unique), blob);
  auto after = store(other_key).read_history();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->at(0).text, "after the move");
  // The add itself succeeded, so the warning in the log is what tells that the earlier history was
  // moved.
  EXPECT_NE(testing::flush_test_log().find(
                "[WARN] [History] History could not be decrypted and was moved to " +
                (data() / unique).string()),
            std::string::npos);

  // A decryptable file whose plaintext is not a history is damaged the same way.
  auto garbage = crypto_->protect("{\"not\":\"a list\"}");
  write_file(encrypted(), *garbage);
  // A later time gives this third moved file a free plain name.
  clock_ms += 5;
  auto invalid = store().read_history();
  ASSERT_FALSE(invalid.ok());
  // Decryption works here and the fault is found by the JSON reader, so the message names the file
  // format and not the decryption.
  EXPECT_NE(invalid.error().find(": Encrypted history file is invalid: invalid type"),
            std::string::npos)
      << invalid.error();
}

// When the damaged file cannot be moved away, the store must neither claim that it was moved nor
// write over it, because it is the only copy.
TEST_F(HistoryStoreTest, AFailedMoveIsReportedAsFailedAndTheFileLeftUntouched) {
  ASSERT_TRUE(store().add_history_entry("precious", "cloud", std::nullopt, 0));
  write_file(encrypted(), "damaged bytes");
  // Fails only the rename with EACCES, which is error 13 in the expected message; reads and writes
  // still work.
  fault = [](settings::FileOp op, const fs::path&) {
    return op == settings::FileOp::Rename ? EACCES : 0;
  };
  auto read = store().read_history();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().find("was moved to"), std::string::npos) << read.error();
  EXPECT_NE(read.error().find("History could not be decrypted and could not be moved aside "
                              "(Permission denied (os error 13)); it was left at " +
                              encrypted().string()),
            std::string::npos)
      << read.error();
  // The add has to fail as well: to go on it would have to replace the file that could not be
  // saved. It reports the same text as the read.
  const auto add = store().add_history_entry("not stored", "cloud", std::nullopt, 0);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error(), read.error());
  EXPECT_EQ(read_file(encrypted()), "damaged bytes");
  EXPECT_EQ(files(), std::set<std::string>{"history.dpapi"});

  // A file that cannot be read is not the same as a damaged one. The error is passed on and
  // nothing is moved, since the content may be intact and a later read may succeed.
  fault = [](settings::FileOp op, const fs::path&) {
    return op == settings::FileOp::Read ? EIO : 0;
  };
  EXPECT_EQ(store().read_history().error(),
            "Failed to read encrypted history: Input/output error (os error 5)");
  EXPECT_EQ(read_file(encrypted()), "damaged bytes");
}

// Clearing has to remove every place where a dictated text may remain: the encrypted file, the
// plain one, the copies moved aside under both name forms, and temporary files left by an
// interrupted write.
TEST_F(HistoryStoreTest, ClearingLeavesAnEmptyHistoryAndNoOtherCopy) {
  ASSERT_TRUE(store().add_history_entry("secret words", "cloud", std::nullopt, 0));
  // Clearing must work without decrypting the old content, or a damaged history could never be
  // cleared.
  write_file(encrypted(), "undecryptable");
  write_file(legacy(), R"([{"text":"secret words","timestamp_ms":1,"mode":"cloud"}])");
  write_file(data() / "history.corrupt-1", R"([{"text":"secret words")");
  write_file(data() / "history.corrupt-2-77-1", "old blob");
  write_file(data() / ".history.dpapi.tmp-1-2", "left by a crash");
  // Has the same form of name but another prefix, so clearing must not match it.
  write_file(data() / "settings.corrupt-3", "not the history's");

  ASSERT_TRUE(store().clear_history_store());
  EXPECT_EQ(files(), (std::set<std::string>{"history.dpapi", "settings.corrupt-3"}));
  // An encrypted empty list is written and the file is kept. While it exists, a plain file that
  // turns up later is not migrated.
  EXPECT_EQ(*crypto_->unprotect(read_file(encrypted())), "[]");
  EXPECT_TRUE(texts().empty());

  // Lets the new file be written but fails the step that puts it in place, as on a full disk.
  fault = [](settings::FileOp op, const fs::path&) {
    return op == settings::FileOp::Replace ? ENOSPC : 0;
  };
  write_file(legacy(), "[]");
  const auto failed = store().clear_history_store();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Failed to atomically replace data file"), std::string::npos)
      << failed.error();
  EXPECT_FALSE(fs::exists(legacy())) << "the plain copy must go even when the rewrite fails";
}

TEST_F(HistoryStoreTest, APoisonedLockIsTakenOverAndConcurrentAddsAreAllKept) {
  // Imitates a holder that failed while it had the lock. The store logs this and goes on, because
  // refusing would block the history for the rest of the process.
  lock_.mark_poisoned();
  ASSERT_TRUE(store().add_history_entry("after a failure", "cloud", std::nullopt, 0));
  EXPECT_NE(testing::flush_test_log().find("[ERROR] [History] Recovering poisoned history mutex"),
            std::string::npos);

  // An add reads the list, changes it and writes it back. Without the shared lock two threads
  // could start from the same list, and one entry would vanish.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(store().add_history_entry("t" + std::to_string(t) + "-" + std::to_string(i),
                                              "cloud", std::nullopt, 0));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads with 5 adds each and the one before them give 31, which is below the limit of 50, so
  // a missing entry can only be a lost one.
  EXPECT_EQ(texts().size(), 31u);
}

// The product's own folders in a private home: the job, the event, and nothing in plain text.
TEST(HistoryInHomeTest, NoFileUnderTheHomeHoldsADictatedPhraseInPlainText) {
  testing::TempDir home;
  // Must come before the job and the stores below: they get no options and find their folder
  // through these variables.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  (void)testing::test_log_folder();
  const std::string phrase = "the quick zebra dictates 42 secrets";
  const fs::path folder = home.path() / ".local" / "share" / "com.kelo.app";

  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  std::vector<nlohmann::json> events;
  app.events().listen("history-updated",
                      [&](const nlohmann::json& payload) { events.push_back(payload); });

  // A plain history of an earlier version, migrated by the first add.
  fs::create_directories(folder);
  write_file(folder / "history.json",
             "[{\"text\":\"" + phrase + " (old)\",\"timestamp_ms\":1,\"mode\":\"cloud\"}]");
  // Waiting ends when the job has finished, so the file and the event can be checked afterwards.
  // It is also true for the failing save at the end, so it does not tell whether the entry was
  // stored.
  ASSERT_TRUE(save_history_entry_job(app, phrase, "local", "whisper", 1200, "#session-1").wait());
  // The migration and the new entry together send one event. Its payload is null, so a listener
  // has to read the history itself.
  EXPECT_EQ(events, std::vector<nlohmann::json>{nullptr});
  auto read = HistoryStore().read_history();
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(0).text, phrase);
  EXPECT_EQ(read->at(1).text, phrase + " (old)");

  // Searches the raw bytes of every regular file for one word of the phrase and returns the paths,
  // so a failure names the files that hold it.
  auto scan = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.is_regular_file() && read_file(entry.path()).find("zebra") != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  };
  // Empty only if the migration deleted the plain file and no temporary copy of it stayed behind.
  EXPECT_EQ(scan(), std::vector<std::string>{});

  // A damaged plain file moved aside keeps the phrase until the history is cleared.
  write_file(folder / "history.corrupt-5", R"([{"text":")" + phrase);
  ASSERT_TRUE(HistoryStore().clear_history_store());
  EXPECT_EQ(scan(), std::vector<std::string>{});
  EXPECT_TRUE(HistoryStore().read_history()->empty());

  // A failing save is logged with the session's label, and no event is sent.
  auto too_long =
      save_history_entry_job(app, std::string(100001, 'z'), "cloud", std::nullopt, 0, "#session-2");
  ASSERT_TRUE(too_long.wait());
  EXPECT_NE(testing::flush_test_log().find("[ERROR] [History] [#session-2] Failed to save history: "
                                           "History entry exceeds 100000 characters"),
            std::string::npos);
  // Still the one event of the first save.
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace kelo::dictation
