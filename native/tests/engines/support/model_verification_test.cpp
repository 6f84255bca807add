/*
 * Checks how model files are hashed, compared with a pinned SHA-256 and remembered. A verification
 * set hashes a path, compares the digest with the pin, and keeps only passes, so a later call for
 * that path needs no file access. A mismatch goes to the log and to a process-wide list of
 * rejected files, and the file stays on disk. Most tests build their own set, because a remembered
 * pass would hide later changes to the file; the prewarm test uses the shared runtime set. Log
 * checks flush or wait first, then read the text.
 */
#include "engines/support/model_verification.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engines/support/rejected_models.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace kelo;
using kelo::testing::write_file;

namespace {
// Serves both as the right pin for an empty file and as a well-formed but wrong pin for other
// contents.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

TEST(ModelVerification, Sha256OfFiles) {
  kelo::testing::TempDir dir;
  write_file(dir / "empty.bin", "");
  write_file(dir / "abc.bin", "abc");
  // Three full blocks and 17 bytes make the reader loop several times and end on a short read,
  // where hashing the whole buffer instead of the bytes read would change the digest.
  std::string big(3 * engines::kHashBlockBytes + 17, 'x');
  write_file(dir / "big.bin", big);
  EXPECT_EQ(*engines::sha256_file_hex(dir / "empty.bin"), kEmptySha);
  EXPECT_EQ(*engines::sha256_file_hex(dir / "abc.bin"), kAbcSha);
  // Several blocks and a partial one: the same digest as one pass over the bytes.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), digest);
  std::string expected;
  // Two hex digits and the terminating zero.
  char hex[3];
  for (unsigned char byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    expected += hex;
  }
  EXPECT_EQ(*engines::sha256_file_hex(dir / "big.bin"), expected);
  auto missing = engines::sha256_file_hex(dir / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open artifact '" + (dir / "missing.bin").string() +
                                 "' for verification: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and fails only at the first read, so its
  // message says "verify" where the missing file's says "open".
  auto folder = engines::sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Failed to verify artifact '" + dir.path().string() +
                                "': Is a directory (os error 21)");
}

TEST(ModelVerification, PinsAndMessages) {
  kelo::testing::TempDir dir;
  write_file(dir / "abc.bin", "abc");
  const std::string path = (dir / "abc.bin").string();
  struct Case {
    std::string pin;
    bool passes;
  } cases[] = {
      {kAbcSha, true},
      {upper(kAbcSha), true},
      {std::string(kAbcSha).substr(0, 63), false},
      {std::string(kAbcSha) + "0", false},
      {kEmptySha, false},
  };
  for (const auto& c : cases) {
    // Every row gets a new set, so that a pass remembered from an earlier row can't answer for
    // this one.
    engines::ModelVerificationSet set;
    auto status = set.verify("ggml-abc.bin", dir / "abc.bin", c.pin);
    EXPECT_EQ(status.ok(), c.passes) << c.pin;
    if (!c.passes) {
      EXPECT_EQ(status.error(), "ggml-abc.bin (" + path + ") failed SHA-256 integrity (expected " +
                                    c.pin + ", got " + kAbcSha +
                                    "). Re-download the model in settings.");
    }
  }
  engines::ModelVerificationSet set;
  // A file that can't be read is reported apart from a mismatch: the hashing error is wrapped with
  // the model's label and path, and no advice to download again is added.
  auto missing = set.verify("ggml-x.bin", dir / "x.bin", kAbcSha);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not hash-check ggml-x.bin at " + (dir / "x.bin").string() +
                                 ": Failed to open artifact '" + (dir / "x.bin").string() +
                                 "' for verification: No such file or directory (os error 2)");
  engines::ModelVerificationSet empty_set;
  write_file(dir / "empty.bin", "");
  // Zero bytes are ordinary content; the file passes when the pin is the digest of nothing.
  EXPECT_TRUE(empty_set.verify("empty", dir / "empty.bin", kEmptySha).ok());
}

// A file whose digest is not the pinned one is named once in the log and kept for the report,
// while it lies there unchanged; it is never deleted.
TEST(ModelVerification, ADigestMismatchIsNamedOnceAndReported) {
  kelo::testing::TempDir dir;
  const auto file = dir / "ggml-base.bin";
  write_file(file, "abc");
  (void)kelo::testing::test_log_folder();
  engines::ModelVerificationSet set;
  // The first call logs the mismatch. The second fails in the same way but must add no line, which
  // the count below proves.
  EXPECT_FALSE(set.verify("ggml-base.bin", file, kEmptySha).ok());
  EXPECT_FALSE(set.verify("ggml-base.bin", file, kEmptySha).ok());
  const std::string line = "[Models] Not using model file '" + file.string() +
                           "': its SHA-256 is " + kAbcSha + ", not the pinned " + kEmptySha +
                           "; the file is kept";
  const std::string log = kelo::testing::wait_for_log(line);
  std::size_t count = 0;
  // Restarting one character after each hit finds every later occurrence, so a repeated line can't
  // be missed.
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_TRUE(std::filesystem::exists(file));
  // Looks the file up by path in the process-wide list, which may also hold entries from other
  // tests. An empty string means it isn't listed.
  auto reported = [&] {
    for (const auto& rejected : engines::rejected_model_files().current()) {
      if (rejected.path == file) return rejected.reason;
    }
    return std::string();
  };
  EXPECT_EQ(reported(), std::string("its SHA-256 is ") + kAbcSha + ", not the pinned " + kEmptySha);
  // Replaced (a download), the old finding no longer stands.
  write_file(file, "abcd");
  // No verification runs between the write and this lookup, so it is the list itself that drops an
  // entry once the file has changed.
  EXPECT_EQ(reported(), "");
}

TEST(ModelVerification, PassIsRememberedFailureIsNot) {
  kelo::testing::TempDir dir;
  const auto file = dir / "model.bin";
  engines::ModelVerificationSet set;

  write_file(file, "wrong");
  EXPECT_FALSE(set.verify("model.bin", file, kAbcSha).ok());
  EXPECT_TRUE(std::filesystem::exists(file)) << "a failing file stays in place";
  // A failure leaves no trace in the set; if it did, a model downloaded again would stay refused
  // until restart.
  EXPECT_FALSE(set.contains(file));
  write_file(file, "abc");
  EXPECT_TRUE(set.verify("model.bin", file, kAbcSha).ok()) << "hashed again after a failure";

  // Swapped after it passed: still passes without being opened (also through another spelling).
  write_file(file, "swapped content");
  EXPECT_TRUE(set.verify("model.bin", file, kAbcSha).ok());
  // The doubled slash names the same file. Paths are brought to one form before the lookup, or
  // this call would hash the swapped content and fail.
  EXPECT_TRUE(set.verify("model.bin", dir.path().string() + "//model.bin", kAbcSha).ok());
  std::filesystem::remove(file);
  // With the file gone, only the remembered pass can make this succeed.
  EXPECT_TRUE(set.verify("model.bin", file, kAbcSha).ok());
}

TEST(ModelVerification, TwoThreadsHashOnce) {
  kelo::testing::TempDir dir;
  write_file(dir / "abc.bin", "abc");
  std::atomic<int> hashes{0};
  // The set accepts its own hash function, which here counts its calls and then does the real
  // hashing.
  engines::ModelVerificationSet set([&](const std::filesystem::path& path) {
    ++hashes;
    // The pause keeps the first hash running long enough for the second thread to arrive
    // meanwhile. That thread has to wait for the result instead of starting its own hash.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return engines::sha256_file_hex(path);
  });
  std::atomic<int> passed{0};
  std::thread a([&] { passed += set.verify("abc", dir / "abc.bin", kAbcSha).ok(); });
  std::thread b([&] { passed += set.verify("abc", dir / "abc.bin", kAbcSha).ok(); });
  a.join();
  b.join();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_EQ(hashes.load(), 1);
}

TEST(ModelVerification, PoisonedSetLogsAndStillVerifies) {
  kelo::testing::test_log_folder();
  kelo::testing::TempDir dir;
  write_file(dir / "abc.bin", "abc");
  engines::ModelVerificationSet set;
  set.mark_poisoned();
  EXPECT_TRUE(set.verify("abc", dir / "abc.bin", kAbcSha).ok());
  // This call is answered from memory but still takes the lock. The mark isn't cleared by
  // recovery, so each of the two calls logs one line.
  EXPECT_TRUE(set.verify("abc", dir / "abc.bin", kAbcSha).ok());
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_EQ(kelo::testing::count_occurrences(
                log, "[WARN] [Model] runtime verification set mutex was poisoned; recovering\n"),
            2u);
}

TEST(ModelVerification, PrewarmLogsOnlySuccess) {
  kelo::testing::test_log_folder();
  kelo::testing::TempDir dir;
  write_file(dir / "good.bin", "abc");
  write_file(dir / "bad.bin", "abd");
  engines::run_model_prewarm_verification("ggml-good-prewarm.bin", dir / "good.bin", kAbcSha);
  engines::run_model_prewarm_verification("ggml-bad-prewarm.bin", dir / "bad.bin", kAbcSha);
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[INFO] [Model] Pre-warmed and verified model 'ggml-good-prewarm.bin' in "),
            std::string::npos);
  // The label is searched for, not the file name: a mismatch line gives the path, so "bad.bin" may
  // well be in the log.
  EXPECT_EQ(log.find("ggml-bad-prewarm.bin"), std::string::npos);
  // Prewarming fills the shared runtime set, so a later check of this path there doesn't hash the
  // file again.
  EXPECT_TRUE(engines::runtime_verification_set().contains(dir / "good.bin"));
}

TEST(ModelVerification, ElapsedTimeForm) {
  using namespace std::chrono;
  // The largest unit that gives at least 1 is used, and trailing zeros are dropped: 850200000 ns
  // is 850.2 ms, not 0.8502 s. The bytes C2 B5 are the micro sign in UTF-8.
  const std::pair<nanoseconds, std::string> cases[] = {
      {milliseconds(1500), "1.5s"},
      {seconds(2), "2s"},
      {nanoseconds(1234567891), "1.234567891s"},
      {nanoseconds(850200000), "850.2ms"},
      {microseconds(12), "12\xC2\xB5s"},
      {nanoseconds(12500), "12.5\xC2\xB5s"},
      {nanoseconds(40), "40ns"},
      {nanoseconds(0), "0ns"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(engines::format_elapsed(elapsed), text);
}
