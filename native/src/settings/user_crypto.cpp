#include "settings/user_crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/paths.h"
#include "util/os_error.h"
#include "util/secret.h"
#include "util/unique_fd.h"

namespace kelo::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
static_assert(kUserKeyBytes == crypto_secretbox_KEYBYTES);

// Key material on the stack, zeroed when it goes out of scope.
struct KeyBuffer {
  std::array<unsigned char, kUserKeyBytes> bytes{};
  KeyBuffer() = default;
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  ~KeyBuffer() { util::secure_zero(bytes.data(), bytes.size()); }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads the key. Result: 0 on success, ENOENT when there is no key file, another errno on failure;
// EBADMSG for a key file of the wrong size or kind.
int read_key(const fs::path& path, const FileFaultHook& faults, KeyBuffer& key) {
  if (int error = injected_fault(faults, FileOp::Read, path)) return error;
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return errno;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kUserKeyBytes)) return EBADMSG;
  std::size_t filled = 0;
  while (filled < kUserKeyBytes) {
    const ssize_t n = ::read(file.get(), key.bytes.data() + filled, kUserKeyBytes - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EBADMSG;
    filled += static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes a new key file without ever replacing one: the key is written to a private temporary file
// and hard-linked to its name, which fails when another thread or process got there first; then the
// winner's key is read. Replacing a key would make everything encrypted under it unreadable.
// Result: 0, or the errno of the failed step (EBADMSG for a damaged key file).
int create_key(const fs::path& path, const FileFaultHook& faults, KeyBuffer& key,
               std::string& folder_error) {
  const fs::path folder = path.parent_path();
  if (auto created = create_private_directories(folder, faults); !created) {
    folder_error = created.error();
    return -1;
  }
  ::chmod(folder.c_str(), 0700);  // the key folder is ours alone, even when it already existed

  // A first use killed before its link leaves a temporary holding a key nobody uses.
  remove_stale_temporaries(folder);

  KeyBuffer fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  const fs::path temp = folder / new_temporary_file_name(path.filename().string());
  int error = injected_fault(faults, FileOp::CreateTemp, temp);
  if (error != 0) return error;
  {
    util::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) return errno;
    std::size_t written = 0;
    while (written < kUserKeyBytes) {
      const ssize_t n = ::write(file.get(), fresh.bytes.data() + written, kUserKeyBytes - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  }
  if (error == 0) error = injected_fault(faults, FileOp::Replace, path);
  if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
  ::unlink(temp.c_str());
  if (error != 0) return error;
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return read_key(path, faults, key);
}

// A first use killed after linking its key into place but before removing the temporary leaves
// that temporary as a second name of the key; nothing else would sweep the key folder while the key
// exists. Once per process and folder is enough: the leftovers are of processes gone before.
void sweep_key_folder_once(const fs::path& key_path) {
  static std::mutex mutex;
  static auto* const swept = new std::set<fs::path>();
  const fs::path folder = key_path.parent_path();
  std::lock_guard lock(mutex);
  if (swept->insert(folder).second) remove_stale_temporaries(folder);
}

std::string damaged_key_text(const fs::path& path) {
  return "the user key file " + path.string() + " is damaged";
}

}  // namespace

util::Result<fs::path> default_user_key_file() {
  auto data = platform::app_local_data_dir();
  if (!data) return util::fail("no user data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *data / "keys" / "user.key";
}

UserCrypto::UserCrypto(KeyFileLocator key_file, FileFaultHook faults)
    : key_file_(std::move(key_file)), faults_(std::move(faults)) {}

util::Result<std::string> UserCrypto::protect(std::string_view plaintext) const {
  static const std::string kPrefix = "DPAPI encryption failed: ";
  if (plaintext.size() >= kMaxProtectedBytes) return util::fail("Secret is too large for DPAPI");
  if (!sodium_ready()) return util::fail(kPrefix + "the crypto library could not start");
  auto path = key_file_();
  if (!path) return util::fail(kPrefix + path.error());

  KeyBuffer key;
  int error = read_key(*path, faults_, key);
  if (error == 0) sweep_key_folder_once(*path);
  std::string folder_error;
  if (error == ENOENT) error = create_key(*path, faults_, key, folder_error);
  if (error == -1) return util::fail(kPrefix + folder_error);
  if (error == EBADMSG) return util::fail(kPrefix + damaged_key_text(*path));
  if (error != 0) return util::fail(kPrefix + util::os_error_text(error));

  std::string blob(kNonceBytes + kMacBytes + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  randombytes_buf(out, kNonceBytes);
  crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), out, key.bytes.data());
  return blob;
}

util::Result<std::string> UserCrypto::unprotect(std::string_view blob) const {
  static const std::string kPrefix = "DPAPI decryption failed: ";
  if (blob.size() >= kMaxProtectedBytes)
    return util::fail("Encrypted secret is too large for DPAPI");
  if (!sodium_ready()) return util::fail(kPrefix + "the crypto library could not start");
  if (blob.size() < kNonceBytes + kMacBytes)
    return util::fail(kPrefix + util::os_error_text(EBADMSG));
  auto path = key_file_();
  if (!path) return util::fail(kPrefix + path.error());

  KeyBuffer key;
  // No key file means nothing was ever encrypted for this user: do not make one just to fail.
  const int error = read_key(*path, faults_, key);
  if (error == EBADMSG) return util::fail(kPrefix + damaged_key_text(*path));
  if (error != 0) return util::fail(kPrefix + util::os_error_text(error));
  sweep_key_folder_once(*path);

  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plaintext(blob.size() - kNonceBytes - kMacBytes, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()),
                                 in + kNonceBytes, blob.size() - kNonceBytes, in,
                                 key.bytes.data()) != 0) {
    util::wipe_secret(plaintext);
    return util::fail(kPrefix + util::os_error_text(EBADMSG));
  }
  return plaintext;
}

util::Result<std::string> dpapi_protect(std::string_view plaintext) {
  return UserCrypto().protect(plaintext);
}

util::Result<std::string> dpapi_unprotect(std::string_view blob) {
  return UserCrypto().unprotect(blob);
}

}  // namespace kelo::settings
