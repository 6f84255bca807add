/*
 * Checks model files against their expected SHA-256 and remembers the paths that passed, so that a
 * large file is not hashed at every use. A check looks the path up in a shared set, hashes the
 * file on a miss, and then either stores the path or notes the file as rejected and returns an
 * error. The file is read in blocks straight into the digest, and a byte limit can restrict this
 * to its beginning. The prewarm function runs the same check ahead of use and logs how long it
 * took.
 */
#include "engines/support/model_verification.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "diagnostics/logger.h"
#include "engines/support/rejected_models.h"
#include "util/os_error.h"
#include "util/sha256.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {
std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
}  // namespace

// Adds to a digest the caller owns and does not finish it, so several inputs can go into one hash.
// A file shorter than `max_bytes` is not an error. After a failure the digest may already hold
// part of the file and must not be used.
util::Status sha256_update_from_file(util::Sha256& digest, const fs::path& path,
                                     std::optional<std::uint64_t> max_bytes) {
  // Cleared so that the error text cannot come from an earlier, unrelated call.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return util::fail("Failed to open artifact '" + path_text(path) +
                      "' for verification: " + util::last_os_error_text());
  }
  // Reads go straight into our block: no second copy through the stream buffer.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::vector<unsigned char> block(kHashBlockBytes, 0);
  std::uint64_t left = max_bytes.value_or(UINT64_MAX);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
    errno = 0;
    const std::size_t got = std::fread(block.data(), 1, want, file.get());
    // Runs before the error check because a short read can still deliver bytes, and the last block
    // of a file usually does.
    digest.update(block.data(), got);
    left -= got;
    if (got < want) {
      if (std::ferror(file.get())) {
        // `fread` need not set errno when it fails, so a general I/O error stands in for a missing
        // code.
        const int error = errno != 0 ? errno : EIO;
        return util::fail("Failed to verify artifact '" + path_text(path) +
                          "': " + util::os_error_text(error));
      }
      if (std::feof(file.get())) break;
    }
  }
  return util::ok_status();
}

util::Result<std::string> sha256_file_hex(const fs::path& path) {
  auto digest = util::Sha256::create();
  if (!digest)
    return util::fail("Failed to verify artifact '" + path_text(path) + "': " + digest.error());
  if (auto read = sha256_update_from_file(*digest, path); !read) return util::fail(read.error());
  return digest->finish_hex();
}

// Compares paths by their components, so "a//b" and "a/b" share one key. Nothing is resolved on
// disk: "." and ".." or a symbolic link give a different key.
ModelVerificationSet::Key ModelVerificationSet::key_of(const fs::path& path) {
  Key key;
  for (const auto& part : path) key.push_back(part.native());
  return key;
}

bool ModelVerificationSet::contains(const fs::path& path) {
  auto paths = paths_.lock();
  return paths->count(key_of(path)) > 0;
}

util::Status ModelVerificationSet::verify(std::string_view label, const fs::path& path,
                                          std::string_view expected_sha256) {
  // Held through the hashing. A second caller for the same file waits and then finds the finished
  // entry instead of reading the file again, but checks of other files in this set wait too.
  auto paths = paths_.lock();
  if (paths.was_poisoned()) {
    diagnostics::log_warn("Model", "runtime verification set mutex was poisoned; recovering");
  }
  Key key = key_of(path);
  if (paths->count(key) > 0) return {};
  auto computed = hasher_(path);
  if (!computed) {
    // A file that could not be read is not noted as rejected, since its content is unknown; the
    // next call tries again.
    return util::fail("Could not hash-check " + std::string(label) + " at " + path_text(path) +
                      ": " + computed.error());
  }
  if (util::same_hex_digest(*computed, expected_sha256)) {
    // Only a match is stored, so a file that failed is hashed afresh next time and can pass once
    // it has been replaced.
    paths->insert(std::move(key));
    return {};
  }
  rejected_model_files().note(path, model_digest_mismatch(*computed, expected_sha256));
  return util::fail(std::string(label) + " (" + path_text(path) +
                    ") failed SHA-256 integrity (expected " + std::string(expected_sha256) +
                    ", got " + *computed + "). Re-download the model in settings.");
}

ModelVerificationSet& runtime_verification_set() {
  // Allocated once and never deleted, so threads still running while static objects are destroyed
  // at exit can go on using it.
  static ModelVerificationSet* set = new ModelVerificationSet();
  return *set;
}

util::Status verify_model_file_cached(std::string_view label, const fs::path& path,
                                      std::string_view expected_sha256) {
  return runtime_verification_set().verify(label, path, expected_sha256);
}

// Picks the largest unit that gives a whole part of at least 1; a negative duration counts as 0
// and prints "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<unsigned long long>(elapsed.count() < 0 ? 0 : elapsed.count());
  auto render = [](unsigned long long whole, unsigned long long fraction, int digits,
                   const char* unit) {
    std::string text = std::to_string(whole);
    if (fraction > 0) {
      std::string frac = std::to_string(fraction);
      // Restores the leading zeros lost in the number. For 1050000 ns the fraction 50000 becomes
      // "050000", then "05" once the trailing zeros go, giving "1.05ms" and not "1.5ms".
      frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + unit;
  };
  if (ns >= 1000000000ULL) return render(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
  if (ns >= 1000000ULL) return render(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
  if (ns >= 1000ULL) return render(ns / 1000ULL, ns % 1000ULL, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

void run_model_prewarm_verification(std::string label, fs::path path, std::string expected_sha256) {
  const auto start = std::chrono::steady_clock::now();
  // A failure is dropped here without a log line. A path that had already passed is logged as
  // well, with the short time of the lookup.
  if (verify_model_file_cached(label, path, expected_sha256)) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    diagnostics::log_info(
        "Model", "Pre-warmed and verified model '" + label + "' in " +
                     format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  }
}

}  // namespace kelo::engines
