/*
 * Exercises the encryption of blobs under a per-user key file, from the first use that creates the
 * key to the clean-up after a killed process. Most tests build a UserCrypto around a key path in a
 * temporary folder, seal a text with protect and open it with unprotect, often through a second
 * object that shares nothing but the file. Failures come either from a hook that returns an errno
 * for a chosen file operation or from a forked child that kills itself. Besides the returned text,
 * the tests look at the folder, because a key must be neither replaced nor left behind in a
 * temporary file.
 */
#include "settings/user_crypto.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "settings/secure_file.h"
#include "support/temp_dir.h"

using namespace kelo::settings;
using kelo::testing::file_mode;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The path is captured by value, so the callback stays valid after the caller's path is gone. The
// key is found through this callback, which lets two objects share one file or use separate ones.
// Without a hook no fault is injected.
UserCrypto crypto_with_key(const fs::path& key_file, FileFaultHook faults = {}) {
  return UserCrypto([key_file]() -> kelo::util::Result<fs::path> { return key_file; },
                    std::move(faults));
}
}  // namespace

TEST(UserCrypto, RoundTripsAndMakesAPrivateKeyOnFirstUse) {
  TempDir dir;
  const fs::path key_file = dir / "keys" / "user.key";
  auto crypto = crypto_with_key(key_file);
  // The third text gets an explicit length of 10 because it starts with a zero byte, which would
  // otherwise end it at once.
  for (std::string plaintext : {std::string("{\"gemini\":\"k\"}"), std::string(),
                                std::string("\0\x01\xff binary", 10), std::string(5000, 'x')}) {
    auto blob = crypto.protect(plaintext);
    ASSERT_TRUE(blob.ok()) << blob.error();
    EXPECT_EQ(blob->size(), plaintext.size() + 40) << "nonce and tag around the ciphertext";
    // An empty string is found at position 0 of any string, so the search says nothing about an
    // empty plaintext.
    if (!plaintext.empty()) {
      EXPECT_EQ(blob->find(plaintext), std::string::npos);
    }
    auto back = crypto.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, plaintext);
  }
  EXPECT_EQ(fs::file_size(key_file), kelo::settings::kUserKeyBytes);
  EXPECT_EQ(file_mode(key_file), 0600u);
  EXPECT_EQ(file_mode(key_file.parent_path()), 0700u);
  // A random nonce: the same plaintext never gives the same blob.
  EXPECT_NE(crypto.protect("same").value(), crypto.protect("same").value());
}

TEST(UserCrypto, TamperedShortAndForeignBlobsFail) {
  TempDir dir;
  auto mine = crypto_with_key(dir / "mine" / "user.key");
  auto theirs = crypto_with_key(dir / "theirs" / "user.key");
  const std::string blob = mine.protect("secret payload").value();
  // Linux numbers EBADMSG as 74. Altered, shortened and foreign blobs share this one text, so the
  // error does not tell them apart.
  const std::string kError = "DPAPI decryption failed: Bad message (os error 74)";

  // The payload is 14 bytes, so the blob has 54 and the last index is 53. The other offsets are
  // the first byte, both sides of byte 24, and the last byte of the first 40.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{39}, blob.size() - 1}) {
    std::string altered = blob;
    // Flipping one bit with XOR always changes the byte, whatever its random value was.
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    auto result = mine.unprotect(altered);
    ASSERT_FALSE(result.ok()) << at;
    EXPECT_EQ(result.error(), kError);
  }
  // The overhead is 40 bytes, so 39 cannot hold even an empty text, while 53 of the 54 bytes are
  // long enough and must fail for their content.
  for (std::string shortened :
       {std::string(), blob.substr(0, 39), blob.substr(0, blob.size() - 1)}) {
    auto result = mine.unprotect(shortened);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kError);
  }
  // Makes the second key first. With no key file the next call would report a missing file, not a
  // bad message.
  ASSERT_TRUE(theirs.protect("their own").ok());
  auto foreign = theirs.unprotect(blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kError);
}

TEST(UserCrypto, KeyFileProblems) {
  TempDir dir;
  // Without a key nothing can be decrypted, and no key is made just to fail.
  auto fresh = crypto_with_key(dir / "keys" / "user.key");
  // 64 bytes are more than the overhead of 40, so the missing key is what fails here and not the
  // length.
  auto nothing = fresh.unprotect(std::string(64, 'x'));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "DPAPI decryption failed: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "keys"));

  // A damaged key is reported and never replaced: replacing it would orphan every blob.
  write_file(dir / "short.key", "too short");
  auto damaged = crypto_with_key(dir / "short.key");
  auto protect = damaged.protect("x");
  ASSERT_FALSE(protect.ok());
  EXPECT_EQ(protect.error(), "DPAPI encryption failed: the user key file " +
                                 (dir / "short.key").string() + " is damaged");
  EXPECT_EQ(read_file(dir / "short.key"), "too short");

  // Injected failures of the key file reach the error text.
  auto unreadable = crypto_with_key(dir / "k2" / "user.key", [](FileOp op, const fs::path&) {
    // The hook's result is an errno, and 0 lets the operation go on. A read error must end the
    // call; taking it for a missing key would make a new one.
    return op == FileOp::Read ? EIO : 0;
  });
  auto failed = unreadable.protect("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "DPAPI encryption failed: Input/output error (os error 5)");
  auto no_folder = crypto_with_key(dir / "k3" / "user.key", [](FileOp op, const fs::path&) {
    return op == FileOp::CreateDirectory ? EROFS : 0;
  });
  auto failed_folder = no_folder.protect("x");
  ASSERT_FALSE(failed_folder.ok());
  EXPECT_EQ(failed_folder.error(), "DPAPI encryption failed: Read-only file system (os error 30)");
}

TEST(UserCrypto, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  const fs::path key_file = dir / "keys" / "user.key";
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    // Each thread has its own UserCrypto and writes only its own slot, and the vector is not
    // resized, so no lock is needed. The index is copied because the loop goes on changing it.
    threads.emplace_back([&, i] { blobs[i] = crypto_with_key(key_file).protect("v").value(); });
  }
  for (auto& t : threads) t.join();
  auto crypto = crypto_with_key(key_file);
  // A thread that had sealed with a key other than the one kept on disk would leave a blob that
  // fails here.
  for (const auto& blob : blobs) EXPECT_EQ(crypto.unprotect(blob).value(), "v");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"user.key"});
}

TEST(UserCrypto, AKilledFirstUsesLeftoverKeyIsWipedAndRemoved) {
  TempDir dir;
  const fs::path key_file = dir / "keys" / "user.key";
  // The first use dies between writing its temporary key and putting it in place.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)crypto_with_key(key_file, [](FileOp op, const fs::path&) {
      // SIGKILL cannot be caught, so no destructor or error path in the child can remove the
      // temporary key.
      if (op == FileOp::Replace) ::raise(SIGKILL);
      return 0;
    }).protect("x");
    ::_exit(3);
  }
  int status = 0;
  // Waiting also reaps the child, so by the time of the later sweep its pid no longer stands for a
  // process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the replace step were never reached, the child would exit with 3 and this would fail,
  // instead of the test passing without a crash.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
    leftovers.push_back(entry.path());
  }
  ASSERT_EQ(leftovers.size(), 1u);
  // rfind with start 0 can match only at the beginning, so it is a prefix test. For a child with
  // pid 1234 the name starts with ".user.key.tmp-1234-".
  EXPECT_EQ(
      leftovers[0].filename().string().rfind(".user.key.tmp-" + std::to_string(child) + "-", 0),
      0u);
  // The temporary already has its full length, so the key is written completely before it is put
  // in place.
  EXPECT_EQ(fs::file_size(leftovers[0]), kelo::settings::kUserKeyBytes);
  // Held open, the leftover shows what happens to its bytes.
  kelo::testing::OpenedFile observer(leftovers[0]);

  // The next start makes the key and sweeps the dead one's temporary.
  auto crypto = crypto_with_key(key_file);
  ASSERT_EQ(crypto.unprotect(crypto.protect("v").value()).value(), "v");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"user.key"});
  EXPECT_EQ(observer.bytes(), std::string(kelo::settings::kUserKeyBytes, '\0'))
      << "the leftover key is overwritten with zeros before it is removed";

  // A key that cannot be put in place is an error, and its temporary does not stay.
  auto refused = crypto_with_key(dir / "k4" / "user.key", [](FileOp op, const fs::path&) {
    return op == FileOp::Replace ? EIO : 0;
  });
  EXPECT_EQ(refused.protect("x").error(),
            "DPAPI encryption failed: Input/output error (os error 5)");
  EXPECT_TRUE(fs::is_empty(dir / "k4"));
}

// A first use killed after putting its key in place leaves its temporary behind while the key
// exists: as a second name of the key (killed before removing it), or as a file of its own. The
// next start that finds the key sweeps it; the key keeps its bytes and opens what it sealed.
TEST(UserCrypto, AKilledFirstUsesLeftoverBesideAnExistingKeyIsSwept) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "second name of the key" : "file of its own");
    TempDir dir;
    const fs::path key_file = dir / "keys" / "user.key";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto blob = crypto_with_key(key_file).protect("sealed before");
      if (!blob) ::_exit(3);
      // The child's memory is lost with it, so the blob goes through a file for the parent to open
      // later.
      write_file(dir / "blob", *blob);
      const fs::path temp =
          key_file.parent_path() /
          temporary_file_name("user.key", static_cast<std::uint64_t>(::getpid()), 1);
      std::error_code ec;
      if (linked) {
        fs::create_hard_link(key_file, temp, ec);
      } else {
        // The filler is not zero, so the zeros expected below can only come from the wipe.
        write_file(temp, std::string(kelo::settings::kUserKeyBytes, 'n'));
      }
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Read before the sweep, to prove afterwards that the key's bytes did not change.
    const std::string key = read_file(key_file);
    ASSERT_EQ(key.size(), kelo::settings::kUserKeyBytes);
    const fs::path leftover = key_file.parent_path() /
                              temporary_file_name("user.key", static_cast<std::uint64_t>(child), 1);
    ASSERT_TRUE(fs::exists(leftover));
    kelo::testing::OpenedFile observer(leftover);

    // Opening a blob is enough to start the sweep; no new key or blob has to be made.
    auto opened = crypto_with_key(key_file).unprotect(read_file(dir / "blob"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, "sealed before");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"user.key"});
    EXPECT_EQ(read_file(key_file), key);
    // A hard link is the same file under a second name, so wiping it would zero the key itself;
    // there only the name may go. A separate file is overwritten before it is removed.
    EXPECT_EQ(observer.bytes(), linked ? key : std::string(kelo::settings::kUserKeyBytes, '\0'));
    EXPECT_EQ(crypto_with_key(key_file).unprotect(read_file(dir / "blob")).value(),
              "sealed before");
  }
}

TEST(UserCrypto, DefaultKeyLivesInTheDataFolderNotTheConfigFolder) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // The path comes from the environment, so the variables have to be set before this call. The
  // free functions below use the same default file.
  const fs::path key_file = kelo::settings::default_user_key_file().value();
  EXPECT_EQ(key_file, dir / "data" / "com.kelo.app" / "keys" / "user.key");
  const std::string blob = kelo::settings::dpapi_protect("hello").value();
  EXPECT_EQ(kelo::settings::dpapi_unprotect(blob).value(), "hello");
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_FALSE(fs::exists(dir / "config"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}
