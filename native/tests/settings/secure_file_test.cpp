/*
 * These tests check how a file is replaced through a temporary in the same folder: the temporary
 * is written, flushed and restricted to its owner, then renamed over the target. Errors are
 * injected at chosen steps through `SecureFileOptions::faults`, and a writer is ended just before
 * the rename through `before_replace`, in a forked child so that the test process survives.
 * Whatever happens, the target must hold either its old or its new content in full. Later tests
 * cover the sweep that removes temporaries of dead writers, concurrent writers, and the read and
 * rename helpers.
 */
#include "settings/secure_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace kelo::settings;
using kelo::testing::file_mode;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Names in the folder that look like our temporary files.
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // This match is deliberately loose, with no check of the numbers after ".tmp-", so that a
    // leftover with a malformed name would be noticed too.
    if (name.rfind('.', 0) == 0 && name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Fails every operation of the wanted kind, whatever the path, and lets all others through. Both
// values are captured by copy, since the hook outlives this call.
FileFaultHook fail_at(FileOp wanted, int error) {
  return [wanted, error](FileOp op, const fs::path&) { return op == wanted ? error : 0; };
}
}  // namespace

TEST(SecureFile, TemporaryNameForm) {
  EXPECT_EQ(kelo::settings::temporary_file_name("settings.json", 4242, 1741944413589000123ULL),
            ".settings.json.tmp-4242-1741944413589000123");
  EXPECT_EQ(kelo::settings::temporary_file_name("a", 1, 0), ".a.tmp-1-0");
  // 2 to the power of 100 does not fit in 64 bits. It shows that the last part of the name is a
  // full 128 bit number printed in decimal, without being cut off.
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(kelo::settings::temporary_file_name("x", 7, big),
            ".x.tmp-7-1267650600228229401496703205376");
}

TEST(SecureFile, WritesOwnerOnlyIntoNewFoldersAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "settings.json";
  ASSERT_TRUE(kelo::settings::write_secure_file(target, "{\"x\":1}").ok());
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_EQ(file_mode(target), 0600u);
  // Both missing folders are created owner-only, not just the innermost one.
  EXPECT_EQ(file_mode(dir / "a"), 0700u);
  EXPECT_EQ(file_mode(dir / "a" / "b"), 0700u);
  EXPECT_TRUE(temporary_files(target.parent_path()).empty());

  // Replacing keeps the mode, and an empty byte array gives an empty file.
  write_file(dir / "loose", "old");
  ::chmod((dir / "loose").c_str(), 0644);
  ASSERT_TRUE(kelo::settings::write_secure_file(dir / "loose", "").ok());
  EXPECT_EQ(read_file(dir / "loose"), "");
  // The target was 0644 before the write and is 0600 after it, so the old file's wider permissions
  // do not pass to the new content.
  EXPECT_EQ(file_mode(dir / "loose"), 0600u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST(SecureFile, PathsWithoutParentOrName) {
  TempDir dir;
  // The root has no parent folder in which a temporary could be placed, so it is refused before
  // anything else is tried.
  auto root = kelo::settings::write_secure_file("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "Secure storage path has no parent directory");

  // The parent folder is made before the name is found to be unusable.
  auto dotdot = kelo::settings::write_secure_file(dir / "made" / "..", "x");
  ASSERT_FALSE(dotdot.ok());
  EXPECT_EQ(dotdot.error(), "Secure storage path has no valid file name");
  EXPECT_TRUE(fs::is_directory(dir / "made"));

  // The byte 0xff is allowed in a Linux file name but is not valid UTF-8. The name becomes part of
  // the temporary's name as text, and such a name is refused with the same error as "..".
  auto not_utf8 = kelo::settings::write_secure_file(dir / "bad\xff", "x");
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "Secure storage path has no valid file name");
  EXPECT_TRUE(fs::is_empty(dir / "made"));
}

// Every step of a write can fail, and each has its own message. Whichever one fails, the old
// content must remain and no temporary may be left.
TEST(SecureFile, FailuresKeepTheOldFileAndRemoveTheTemporary) {
  struct Case {
    FileOp op;
    std::string expected;
  };
  // The cases follow the order of a write. From `Write` onwards the temporary already exists when
  // the error strikes, so those cases also test its removal.
  const Case cases[] = {
      {FileOp::CreateDirectory, "Failed to create data directory: Permission denied (os error 13)"},
      {FileOp::CreateTemp, "Failed to create temporary data file: Permission denied (os error 13)"},
      {FileOp::Write, "Failed to write temporary data file: Permission denied (os error 13)"},
      {FileOp::Flush, "Failed to flush temporary data file: Permission denied (os error 13)"},
      {FileOp::Replace, "Failed to atomically replace data file: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that a leftover can only come from the step being tested.
    TempDir dir;
    const fs::path target = dir / "data.json";
    write_file(target, "old content");
    kelo::settings::SecureFileOptions options{.faults = fail_at(c.op, EACCES)};
    auto result = kelo::settings::write_secure_file(target, "new content", options);
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(read_file(target), "old content") << c.expected;
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << c.expected;
  }
}

// A failed chmod is the one step that does not abort the write: the data is saved and a warning is
// logged.
TEST(SecureFile, RestrictFailureOnlyWarns) {
  TempDir dir;
  kelo::settings::SecureFileOptions options{.faults = fail_at(FileOp::Restrict, EPERM)};
  testing::internal::CaptureStderr();
  auto result = kelo::settings::write_secure_file(dir / "data.json", "payload", options);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_file(dir / "data.json"), "payload");
  // The warning names the temporary and not the target. Permissions are therefore set before the
  // rename, and the new content never appears under its final name without that attempt.
  EXPECT_NE(log.find("[WARN] [Security] Could not restrict permissions on '" + dir.path().string() +
                     "/.data.json.tmp-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("': chmod failed: Operation not permitted (os error 1)"), std::string::npos);
}

// The child ends inside `before_replace`, when the temporary is complete but not yet renamed. The
// parent then looks at the folder as the next start of the program would.
TEST(SecureFile, CrashBeforeRenameLeavesOldFileIntact) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "the old settings");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // `_exit` runs no destructors or exit handlers, so nothing can tidy up the temporary, much as
    // in a real crash. The status tells the two outcomes apart: 0 means the hook ran, 3 means the
    // write returned without it.
    kelo::settings::SecureFileOptions options{
        .before_replace = [](const fs::path&) { ::_exit(0); }};
    (void)kelo::settings::write_secure_file(target, "the new settings", options);
    ::_exit(3);  // never reached when the crash happened
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "the old settings");
  // The complete temporary stays behind, as after any crash at that point.
  const auto leftovers = temporary_files(dir.path());
  ASSERT_EQ(leftovers.size(), 1u);
  // The process ID in the name is the child's. The sweep tested below depends on it to tell whose
  // temporary it is.
  EXPECT_EQ(leftovers[0].rfind(".settings.json.tmp-" + std::to_string(child) + "-", 0), 0u);
  EXPECT_EQ(read_file(dir / leftovers[0]), "the new settings");
}

// A leftover of the key store may hold keys that the user has since cleared, so it must not stay
// until the next write to the store. A write to any file in the folder has to sweep it up.
TEST(SecureFile, AKilledWritersLeftoverIsWipedAndRemovedOnTheNextWrite) {
  TempDir dir;
  const fs::path store = dir / "secrets.dpapi";
  write_file(store, "the old store");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kelo::settings::SecureFileOptions options{
        .before_replace = [](const fs::path&) { ::raise(SIGKILL); }};
    (void)kelo::settings::write_secure_file(store, "keys the user cleared later", options);
    ::_exit(3);
  }
  int status = 0;
  // Waiting also reaps the child. Until then a killed process still occupies its ID, and the sweep
  // could take the writer for a living one.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto leftovers = temporary_files(dir.path());
  ASSERT_EQ(leftovers.size(), 1u);
  const fs::path leftover = dir / leftovers[0];
  // Held open, the file shows what happens to its bytes.
  kelo::testing::OpenedFile observer(leftover);
  // A temporary of a living writer (this process) and names that only look alike stay.
  const std::string dead = std::to_string(child);
  // The first name is well formed but belongs to this running process. The rest use a process ID
  // that is not a number, no file name, no leading dot, no final number, and a final number
  // followed by a letter. The sweep deletes files, so anything short of the exact form must stay.
  const std::vector<std::string> kept = {".settings.json.tmp-" + std::to_string(::getpid()) + "-1",
                                         ".secrets.dpapi.tmp-x-1",
                                         ".tmp-" + dead + "-2",
                                         "secrets.dpapi.tmp-" + dead + "-2",
                                         ".a.tmp-" + dead + "-",
                                         ".a.tmp-" + dead + "-1x"};
  for (const auto& name : kept) write_file(dir / name, "kept");

  // The write goes to settings.json while the leftover belongs to secrets.dpapi, which shows that
  // the sweep covers the folder and not just the target's own temporaries.
  ASSERT_TRUE(kelo::settings::write_secure_file(dir / "settings.json", "new settings").ok());
  EXPECT_FALSE(fs::exists(leftover));
  // On Linux an open file stays readable after its name is removed, so the observer still sees the
  // final bytes. They must be zeros over the full former length.
  EXPECT_EQ(observer.bytes(), std::string(std::string("keys the user cleared later").size(), '\0'))
      << "the leftover is overwritten with zeros before it is removed";
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "kept") << name;
  EXPECT_EQ(read_file(store), "the old store");
}

// A key writer killed after linking its temporary to the key, before removing it, leaves the live
// key's second name: the sweep removes that name and leaves the bytes alone.
TEST(SecureFile, ALeftoverThatIsAlsoAnotherFilesNameIsRemovedUntouched) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits at once. It is needed only to supply a process ID that is known to be dead.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string key(32, 'k');
  write_file(dir / "user.key", key);
  const fs::path leftover =
      dir / temporary_file_name("user.key", static_cast<std::uint64_t>(child), 7);
  fs::create_hard_link(dir / "user.key", leftover);

  // Both names lead to the same bytes, so the usual overwriting with zeros would destroy the live
  // key. The sweep must leave the content alone whenever a file has another name.
  remove_stale_temporaries(dir.path());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(dir / "user.key"), key);
  // The count falls from 2 back to 1: the extra name is gone and the key has its single name
  // again.
  EXPECT_EQ(fs::hard_link_count(dir / "user.key"), 1u);
}

// Four threads make 200 writes in all while a reader keeps checking that it sees one whole
// version.
TEST(SecureFile, ConcurrentWritersLeaveOneCompleteFile) {
  TempDir dir;
  const fs::path target = dir / "shared.json";
  // The two contents differ in letter and in length, so a mixture, a truncated file, or a short
  // version over the tail of a long one equals neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  // The first write happens before the reader starts, so the reader never meets a missing file.
  ASSERT_TRUE(kelo::settings::write_secure_file(target, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The parity of `t + i` makes neighbouring threads write different contents in the same
        // round, which keeps both versions in competition.
        if (!kelo::settings::write_secure_file(target, (t + i) % 2 == 0 ? a : b).ok()) ++failures;
      }
    });
  }
  // The writers are joined before `stop` is set, so the reader watches the whole run. It is joined
  // before the counters and the folder are checked.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string final_content = read_file(target);
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// Both helpers return the bare system error text, without naming the operation, so a caller can
// put it into its own message.
TEST(SecureFile, ReadAndRenameHelpersReportSystemErrors) {
  TempDir dir;
  auto missing = kelo::settings::read_whole_file(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  write_file(dir / "present", "bytes");
  EXPECT_EQ(kelo::settings::read_whole_file(dir / "present").value(), "bytes");
  auto injected = kelo::settings::read_whole_file(dir / "present", fail_at(FileOp::Read, EIO));
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error(), "Input/output error (os error 5)");
  auto blocked =
      kelo::settings::rename_file(dir / "present", dir / "moved", fail_at(FileOp::Rename, EBUSY));
  ASSERT_FALSE(blocked.ok());
  // The injected error stops the rename before it takes effect, and the source keeps its name.
  EXPECT_TRUE(fs::exists(dir / "present"));
  ASSERT_TRUE(kelo::settings::rename_file(dir / "present", dir / "moved").ok());
  EXPECT_EQ(read_file(dir / "moved"), "bytes");
  // Moving aside never replaces an existing file.
  write_file(dir / "second", "other");
  // A plain POSIX rename would silently replace "moved". Here that would destroy a copy set aside
  // earlier, so the helper reports EEXIST and leaves both files as they were.
  auto taken = kelo::settings::rename_file(dir / "second", dir / "moved");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "moved"), "bytes");
  EXPECT_EQ(read_file(dir / "second"), "other");
}
