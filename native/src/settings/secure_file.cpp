#include "settings/secure_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "diagnostics/logger.h"
#include "util/os_error.h"
#include "util/secret.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace kelo::settings {
namespace fs = std::filesystem;

namespace {

// Strictly increasing within the process, so two threads never pick the same temporary name.
unsigned __int128 unique_nanoseconds() {
  static std::atomic<std::uint64_t> last{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto now =
      since_epoch.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::uint64_t previous = last.load();
  std::uint64_t chosen;
  do {
    chosen = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, chosen));
  return chosen;
}

std::string to_decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

util::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_directory(const fs::path& folder) {
  // Makes the rename itself durable. The new file is already in place, so a failure here only
  // weakens durability and is not reported as a failed write.
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The process id in a temporary name of ours (".<name>.tmp-<pid>-<nanoseconds>"), if it is one.
std::optional<pid_t> temporary_file_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const auto marker = name.rfind(".tmp-");
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  const std::string_view rest = name.substr(marker + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = rest.substr(0, dash);
  if (!digits(pid_text) || !digits(rest.substr(dash + 1)) || pid_text.size() > 9) {
    return std::nullopt;
  }
  const long pid = std::stol(std::string(pid_text));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Overwrites a regular file's bytes with zeros: a leftover may hold keys the user has since
// cleared. A file with another name too is left as it is: its bytes are that name's (a key writer
// killed between linking its temporary to the key and removing it leaves the live key's second
// name).
void overwrite_with_zeros(int dir_fd, const std::string& name) {
  util::UniqueFd file(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) return;
  static const char zeros[8192] = {};
  for (off_t left = info.st_size; left > 0;) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(left, sizeof zeros));
    const ssize_t n = ::write(file.get(), zeros, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
  }
  ::fsync(file.get());
}

}  // namespace

std::string temporary_file_name(std::string_view file_name, std::uint64_t process_id,
                                unsigned __int128 nanoseconds) {
  std::string name = ".";
  name += file_name;
  name += ".tmp-";
  name += std::to_string(process_id);
  name += "-";
  name += to_decimal(nanoseconds);
  return name;
}

void remove_stale_temporaries(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto owner = temporary_file_owner(name);
    if (!owner || process_alive(*owner)) continue;
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      overwrite_with_zeros(dir.get(), name);
    } else if (!S_ISLNK(info.st_mode)) {
      continue;
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

std::string new_temporary_file_name(std::string_view file_name) {
  return temporary_file_name(file_name, static_cast<std::uint64_t>(::getpid()),
                             unique_nanoseconds());
}

util::Status create_private_directories(const fs::path& folder, const FileFaultHook& faults) {
  if (int error = injected_fault(faults, FileOp::CreateDirectory, folder)) {
    return util::fail(util::os_error_text(error));
  }
  std::vector<fs::path> missing;
  for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) break;
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return util::fail(util::last_os_error_text());
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return util::fail(util::last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return util::fail(util::os_error_text(ENOTDIR));
  return {};
}

util::Status restrict_to_owner(const fs::path& path, const FileFaultHook& faults) {
  int error = injected_fault(faults, FileOp::Restrict, path);
  if (error == 0 && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) error = errno;
  if (error != 0) return util::fail("chmod failed: " + util::os_error_text(error));
  return {};
}

util::Status write_secure_file(const fs::path& target_in, std::string_view bytes,
                               const SecureFileOptions& options) {
  const FileFaultHook& faults = options.faults;
  fs::path target = target_in;
  // "folder/name/" names "folder/name".
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();

  // 1. The parent folder; the root (or nothing) has none.
  if (target.empty() || target == target.root_path()) {
    return util::fail("Secure storage path has no parent directory");
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // 2. Create it with its missing parents.
  if (auto created = create_private_directories(folder, faults); !created) {
    return util::fail("Failed to create data directory: " + created.error());
  }

  remove_stale_temporaries(folder);

  // 3. The file name as text.
  const std::string file_name = target.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      !util::is_valid_utf8(file_name)) {
    return util::fail("Secure storage path has no valid file name");
  }

  // 4. The temporary path beside the target.
  const fs::path temp_path = folder / new_temporary_file_name(file_name);

  // 5. Create it exclusively, owner-only from the first byte.
  int error = injected_fault(faults, FileOp::CreateTemp, temp_path);
  int raw_fd = -1;
  if (error == 0) {
    raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw_fd < 0) error = errno;
  }
  if (error != 0)
    return util::fail("Failed to create temporary data file: " + util::os_error_text(error));
  util::UniqueFd file(raw_fd);

  auto abandon = [&](std::string message) {
    file.reset();
    ::unlink(temp_path.c_str());
    return util::fail(std::move(message));
  };

  // 6. Write every byte.
  if (int fault = injected_fault(faults, FileOp::Write, temp_path)) {
    return abandon("Failed to write temporary data file: " + util::os_error_text(fault));
  }
  if (auto written = write_all(file.get(), bytes); !written) {
    return abandon("Failed to write temporary data file: " + written.error());
  }

  // 7. Force it to disk.
  error = injected_fault(faults, FileOp::Flush, temp_path);
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error != 0) {
    return abandon("Failed to flush temporary data file: " + util::os_error_text(error));
  }

  // 8. Close it.
  file.reset();

  // 9. Owner-only access; a failure is reported but never loses the data.
  if (auto restricted = restrict_to_owner(temp_path, faults); !restricted) {
    diagnostics::log_event(
        "WARN", "Security",
        "Could not restrict permissions on '" + temp_path.string() + "': " + restricted.error());
  }

  if (options.before_replace) options.before_replace(temp_path);

  // 10. Move it over the target in one step, then make the rename durable.
  error = injected_fault(faults, FileOp::Replace, target);
  if (error == 0 && ::rename(temp_path.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    return abandon("Failed to atomically replace data file: " + util::os_error_text(error));
  }
  sync_directory(folder);
  return {};
}

util::Result<std::string> read_whole_file(const fs::path& path, const FileFaultHook& faults) {
  if (int error = injected_fault(faults, FileOp::Read, path)) {
    return util::fail(util::os_error_text(error));
  }
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return util::fail(util::last_os_error_text());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return util::fail(util::last_os_error_text());
  if (S_ISDIR(info.st_mode)) return util::fail(util::os_error_text(EISDIR));
  std::string content;
  // Sized up front so a buffer that may hold a secret is not copied around while it grows.
  content.reserve(static_cast<std::size_t>(info.st_size) + 1);
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int read_error = errno;
      util::secure_zero(chunk, sizeof chunk);
      util::wipe_secret(content);  // what was read so far may be part of a key store
      return util::fail(util::os_error_text(read_error));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  util::secure_zero(chunk, sizeof chunk);
  return content;
}

util::Status rename_file(const fs::path& from, const fs::path& to, const FileFaultHook& faults) {
  int error = injected_fault(faults, FileOp::Rename, from);
  if (error == 0 &&
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    // File systems without the flag: a hard link refuses an existing name the same way.
    if (error == EINVAL || error == ENOSYS) {
      error = 0;
      if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0) error = errno;
    }
  }
  if (error != 0) return util::fail(util::os_error_text(error));
  return {};
}

}  // namespace kelo::settings
