// The last 50 final transcripts, newest first, in one encrypted file: history.dpapi in the local
// data folder holds the per-user encryption of the history's JSON. A plain history.json of earlier
// versions is migrated once and deleted; a file that cannot be decrypted or parsed is moved aside
// as history.corrupt-<ms> and the history starts again. Nothing is kept in memory: every operation
// reads the file again, and every change rewrites it whole, under one process-wide lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/history/history_entry.h"
#include "settings/secure_file.h"
#include "settings/user_crypto.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kelo::dictation {

inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::size_t kHistoryTextLimit = 100000;  // characters of one entry
inline constexpr std::string_view kHistoryFileName = "history.dpapi";
inline constexpr std::string_view kLegacyHistoryFileName = "history.json";

// HISTORY_LOCK: serialises every load-modify-save; once poisoned, each taker logs ERROR "History"
// "Recovering poisoned history mutex" and goes on.
util::Lock& history_lock();

struct HistoryStoreOptions {
  // The local data folder or the reason it cannot be had. Default: platform::app_local_data_dir().
  std::function<util::Result<std::filesystem::path>()> data_dir;
  // Default: the user's own key.
  std::shared_ptr<const settings::UserCrypto> crypto;
  settings::FileFaultHook faults;
  // Names the moved-aside files and stamps new entries. Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  util::Lock* lock = nullptr;  // default: history_lock()
};

class HistoryStore {
 public:
  explicit HistoryStore(HistoryStoreOptions options = {});

  // The body of get_history.
  util::Result<std::vector<HistoryEntry>> read_history() const;
  // The body of clear_history: an empty history, and no plain or moved-aside copy left behind.
  util::Status clear_history_store() const;
  // `engine` absent and `processing_ms` 0 for cloud recognition.
  util::Status add_history_entry(std::string_view text, std::string_view mode,
                                 std::optional<std::string> engine,
                                 std::uint64_t processing_ms) const;

  // history.dpapi in the local data folder; creates nothing.
  util::Result<std::filesystem::path> history_file_path() const;
  // Only with the lock held.
  util::Result<std::vector<HistoryEntry>> load_history() const;
  util::Status save_history(const std::vector<HistoryEntry>& entries) const;
  util::Result<std::string> encrypt_history(const std::vector<HistoryEntry>& entries) const;

 private:
  // A load that failed may still let an add go on: the damaged file was moved out of the way (the
  // history starts empty), or a migration saved its entries and only the legacy cleanup failed.
  struct Loaded {
    std::vector<HistoryEntry> entries;
    std::optional<std::string> error;
    bool add_may_continue = false;
  };
  Loaded load_locked() const;
  Loaded migrate_legacy(const std::filesystem::path& legacy,
                        const std::filesystem::path& encrypted) const;
  util::Result<std::filesystem::path> move_aside(const std::filesystem::path& path) const;
  util::Result<std::filesystem::path> data_dir() const;
  std::uint64_t now_ms() const;
  util::GuardedLock<std::monostate> take_lock() const;

  HistoryStoreOptions options_;
};

}  // namespace kelo::dictation
