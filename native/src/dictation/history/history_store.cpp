/*
 * Keeps the transcripts in one encrypted file that is read and rewritten whole. Reading, adding
 * and clearing take the history lock first; load_history and the helpers below them take none and
 * rely on the caller holding it. A load prefers the encrypted file, converts a plain-text legacy
 * file when there is no encrypted one, and moves contents it cannot use aside. Its result carries
 * an error and a flag telling whether an add may still go ahead.
 */
#include "dictation/history/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "diagnostics/logger.h"
#include "platform/paths.h"
#include "util/os_error.h"
#include "util/secret.h"
#include "util/utf8.h"

namespace kelo::dictation {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMovedAsidePrefix = "history.corrupt-";
// Unique names tried when the plain moved-aside name is taken.
constexpr int kMoveAsideTries = 100;

util::Result<fs::path> platform_data_dir() {
  auto dir = platform::app_local_data_dir();
  if (!dir) return util::fail("neither XDG_DATA_HOME nor HOME is set");
  return *dir;
}

// lstat does not follow links, so a dangling symbolic link counts as an existing path.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The plaintext JSON is wiped however the call ends.
struct WipedText {
  std::string text;
  ~WipedText() { util::wipe_secret(text); }
};

struct WipedEntries {
  std::vector<HistoryEntry> entries;
  ~WipedEntries() { wipe_history_entries(entries); }
};

}  // namespace

// One lock for the whole process, created on first use and shared by each store whose options name
// no other.
util::Lock& history_lock() {
  static util::Lock lock{"history"};
  return lock;
}

// Fills each option left empty, so the methods can call the directory, crypto, clock and lock
// without checking them.
HistoryStore::HistoryStore(HistoryStoreOptions options) : options_(std::move(options)) {
  if (!options_.data_dir) options_.data_dir = platform_data_dir;
  if (!options_.crypto) options_.crypto = std::make_shared<settings::UserCrypto>();
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (options_.lock == nullptr) options_.lock = &history_lock();
}

util::GuardedLock<std::monostate> HistoryStore::take_lock() const {
  auto guard = options_.lock->lock();
  // Poisoning is logged and the work goes on: the lock guards no value in memory, and each
  // operation reads the file anew.
  if (guard.was_poisoned()) diagnostics::log_error("History", options_.lock->recovery_message());
  return guard;
}

std::uint64_t HistoryStore::now_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock().time_since_epoch())
          .count();
  // A clock set before 1970 gives 0; the bare cast would turn -1 into 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

util::Result<fs::path> HistoryStore::data_dir() const {
  auto dir = options_.data_dir();
  if (!dir) return util::fail("Failed to get app local data directory: " + dir.error());
  return dir;
}

util::Result<fs::path> HistoryStore::history_file_path() const {
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / kHistoryFileName;
}

util::Result<std::string> HistoryStore::encrypt_history(
    const std::vector<HistoryEntry>& entries) const {
  WipedText json{encode_history_json(entries)};
  return options_.crypto->protect(json.text);
}

// Encryption and the path come first, so a failure in either leaves the existing file untouched.
util::Status HistoryStore::save_history(const std::vector<HistoryEntry>& entries) const {
  auto blob = encrypt_history(entries);
  if (!blob) return util::fail(blob.error());
  auto path = history_file_path();
  if (!path) return util::fail(path.error());
  return settings::write_secure_file(*path, *blob, {.faults = options_.faults});
}

// At time 1700000000000 the first name ends in "corrupt-1700000000000"; if that is taken, process
// 42 tries the same name with "-42-1", then "-42-2". A rename that fails while the target does not
// exist ends the loop at once, since another name would not help.
util::Result<fs::path> HistoryStore::move_aside(const fs::path& path) const {
  const std::string stamp = std::to_string(now_ms());
  fs::path target = path.parent_path() / (std::string(kMovedAsidePrefix) + stamp);
  util::Status moved = settings::rename_file(path, target, options_.faults);
  // The plain name is taken by an earlier copy of the same millisecond: never replace it.
  for (int n = 1; !moved && n <= kMoveAsideTries && path_exists(target); ++n) {
    target = path.parent_path() / (std::string(kMovedAsidePrefix) + stamp + "-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(n));
    moved = settings::rename_file(path, target, options_.faults);
  }
  if (!moved) return util::fail(moved.error());
  return target;
}

// The legacy file is removed only after the encrypted one has been written, so a failure before
// that leaves it in place for the next load to try again.
HistoryStore::Loaded HistoryStore::migrate_legacy(const fs::path& legacy,
                                                  const fs::path& encrypted) const {
  Loaded out;
  auto read = settings::read_whole_file(legacy, options_.faults);
  if (!read) {
    out.error = "Failed to read legacy history: " + read.error();
    return out;
  }
  WipedText plain{std::move(*read)};
  auto decoded = decode_history_json(plain.text);
  if (!decoded) {
    auto moved = move_aside(legacy);
    if (!moved) {
      out.error = "Legacy history was invalid and could not be moved aside (" + moved.error() +
                  "); it was left at " + legacy.string() + ": " + decoded.error();
      return out;
    }
    out.error =
        "Legacy history was invalid and moved to " + moved->string() + ": " + decoded.error();
    // Neither history file is left under its usual name, so an add can start a new one without
    // overwriting anything.
    out.add_may_continue = true;
    return out;
  }
  WipedEntries entries{std::move(*decoded)};
  auto blob = encrypt_history(entries.entries);
  if (!blob) {
    out.error = blob.error();
    return out;
  }
  if (auto written = settings::write_secure_file(encrypted, *blob, {.faults = options_.faults});
      !written) {
    out.error = written.error();
    return out;
  }
  out.entries = std::move(entries.entries);
  std::error_code ec;
  // remove also returns false for a file that is already gone, so only an error code counts as
  // failure. The entries are saved by then, and the next load finds the encrypted file and does
  // not look at the legacy one.
  if (!fs::remove(legacy, ec) && ec) {
    out.error =
        "Encrypted history was saved but legacy cleanup failed: " + util::os_error_text(ec.value());
    out.add_may_continue = true;
  }
  return out;
}

HistoryStore::Loaded HistoryStore::load_locked() const {
  Loaded out;
  auto dir = data_dir();
  if (!dir) {
    out.error = dir.error();
    return out;
  }
  const fs::path encrypted = *dir / kHistoryFileName;
  const fs::path legacy = *dir / kLegacyHistoryFileName;
  // With neither file present the history is simply empty, which is no error.
  if (!path_exists(encrypted)) {
    if (path_exists(legacy)) return migrate_legacy(legacy, encrypted);
    return out;
  }
  auto blob = settings::read_whole_file(encrypted, options_.faults);
  // A failed read says nothing about the contents, so the file is not moved aside.
  if (!blob) {
    out.error = "Failed to read encrypted history: " + blob.error();
    return out;
  }
  // Failed decryption and invalid JSON both set this cause and then share the move aside below.
  std::string cause;
  auto plain = options_.crypto->unprotect(*blob);
  if (plain) {
    WipedText text{std::move(*plain)};
    auto decoded = decode_history_json(text.text);
    if (decoded) {
      out.entries = std::move(*decoded);
      return out;
    }
    cause = "Encrypted history file is invalid: " + decoded.error();
  } else {
    cause = plain.error();
  }
  auto moved = move_aside(encrypted);
  if (!moved) {
    // Left where it is: the next load meets it again, and nothing writes over it.
    out.error = "History could not be decrypted and could not be moved aside (" + moved.error() +
                "); it was left at " + encrypted.string() + ": " + cause;
    return out;
  }
  out.error = "History could not be decrypted and was moved to " + moved->string() + ": " + cause;
  out.add_may_continue = true;
  return out;
}

util::Result<std::vector<HistoryEntry>> HistoryStore::load_history() const {
  Loaded loaded = load_locked();
  // Even an error that would let an add continue fails a plain load. After a successful move aside
  // it is reported once, as the next load no longer finds that file.
  if (loaded.error) {
    wipe_history_entries(loaded.entries);
    return util::fail(*loaded.error);
  }
  return std::move(loaded.entries);
}

util::Result<std::vector<HistoryEntry>> HistoryStore::read_history() const {
  auto guard = take_lock();
  return load_history();
}

util::Status HistoryStore::add_history_entry(std::string_view text, std::string_view mode,
                                             std::optional<std::string> engine,
                                             std::uint64_t processing_ms) const {
  // The limit counts code points, not bytes, and a longer text is refused rather than cut.
  if (util::count_code_points(text) > kHistoryTextLimit) {
    return util::fail("History entry exceeds " + std::to_string(kHistoryTextLimit) + " characters");
  }
  auto guard = take_lock();
  Loaded loaded = load_locked();
  // Takes over the entries before the error check, so every return below wipes them.
  WipedEntries entries{std::move(loaded.entries)};
  if (loaded.error) {
    if (!loaded.add_may_continue) return util::fail(*loaded.error);
    // The damaged file is out of the way: the new entry starts the history again.
    diagnostics::log_warn("History", *loaded.error);
  }
  HistoryEntry entry;
  entry.text = std::string(text);
  entry.timestamp_ms = now_ms();
  entry.mode = std::string(mode);
  entry.engine = std::move(engine);
  entry.processing_ms = processing_ms;
  entries.entries.insert(entries.entries.begin(), std::move(entry));
  // New entries go in at the front, so the oldest are dropped from the back; the loop also
  // shortens a file that held more than one entry too many.
  while (entries.entries.size() > kHistoryLimit) {
    util::wipe_secret(entries.entries.back().text);
    entries.entries.pop_back();
  }
  return save_history(entries.entries);
}

util::Status HistoryStore::clear_history_store() const {
  auto guard = take_lock();
  // An empty history is written rather than the file deleted. While it exists, a load does not
  // turn to the legacy file, even if removing that one fails below. The removals are attempted
  // even when this save fails.
  util::Status saved = save_history({});
  auto dir = data_dir();
  if (!dir) return saved ? util::Status(util::fail(dir.error())) : saved;
  // Copies in plain text (the legacy file, a moved-aside legacy file) must not outlive a clear,
  // nor may older encrypted copies.
  std::vector<fs::path> doomed;
  std::error_code ec;
  // Paths are collected first and removed afterwards, because whether a running directory
  // iteration notices changes is unspecified.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool temporary = name.starts_with("." + std::string(kHistoryFileName) + ".tmp-");
    if (name == kLegacyHistoryFileName || name.starts_with(kMovedAsidePrefix) || temporary) {
      doomed.push_back(it->path());
    }
  }
  std::string failures;
  if (ec) failures = "Failed to list " + dir->string() + ": " + util::os_error_text(ec.value());
  for (const auto& path : doomed) {
    // One failed removal does not stop the others; the messages are joined with "; ". A file that
    // has already vanished is no failure.
    if (std::error_code remove_ec; !fs::remove(path, remove_ec) && remove_ec) {
      if (!failures.empty()) failures += "; ";
      failures +=
          "Failed to remove " + path.string() + ": " + util::os_error_text(remove_ec.value());
    }
  }
  // A failed save takes precedence over failed removals in what the caller is told.
  if (!saved) return saved;
  if (!failures.empty()) return util::fail(failures);
  return {};
}

}  // namespace kelo::dictation
