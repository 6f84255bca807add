// The once-per-process SHA-256 check of a model file before an engine hands it to its child. A path
// that passed is remembered for the life of the process; a failure is neither remembered nor
// deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"
#include "util/result.h"
#include "util/sha256.h"

namespace kelo::engines {

inline constexpr std::size_t kHashBlockBytes = 1048576;

// 64 lower-case hexadecimal characters of the file's SHA-256, or "Failed to open artifact '{path}'
// for verification: {error}" / "Failed to verify artifact '{path}': {error}".
util::Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// Feeds the file's bytes into `digest` (its first `max_bytes` when given; fewer when the file is
// shorter), reading blocks of 1 MiB; the errors of sha256_file_hex.
util::Status sha256_update_from_file(util::Sha256& digest, const std::filesystem::path& path,
                                     std::optional<std::uint64_t> max_bytes = std::nullopt);

// The set of verified paths. Its lock is held for the whole check of one path, hashing included, so
// a second caller for the same file waits and then finds it verified.
class ModelVerificationSet {
 public:
  using Hasher = std::function<util::Result<std::string>(const std::filesystem::path&)>;
  explicit ModelVerificationSet(Hasher hasher = &sha256_file_hex) : hasher_(std::move(hasher)) {}

  util::Status verify(std::string_view label, const std::filesystem::path& path,
                      std::string_view expected_sha256);
  bool contains(const std::filesystem::path& path);
  // For tests that provoke the recovery line.
  void mark_poisoned() noexcept { paths_.mark_poisoned(); }

 private:
  using Key = std::vector<std::string>;  // path components: "a//b" and "a/b" are one entry
  static Key key_of(const std::filesystem::path& path);
  Hasher hasher_;
  util::Guarded<std::set<Key>> paths_{"runtime verification set"};
};

// The process-wide set, created on first use and never destroyed.
ModelVerificationSet& runtime_verification_set();

util::Status verify_model_file_cached(std::string_view label, const std::filesystem::path& path,
                                      std::string_view expected_sha256);

// "1.5s", "850.2ms", "12µs", "40ns": a duration with its unit, as the pre-warm line writes it.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Body of the thread "kelo-model-prewarm": verifies and logs INFO "Model" on success only.
void run_model_prewarm_verification(std::string label, std::filesystem::path path,
                                    std::string expected_sha256);

}  // namespace kelo::engines
