// Encryption for the current user, the counterpart of the desktop's per-user data protection:
// libsodium secretbox (XSalsa20-Poly1305) under a random 32-byte key. A blob is the 24-byte random
// nonce followed by the authenticated ciphertext. The key lives in its own owner-only file (0600)
// in an owner-only folder (0700) outside the settings folder, so a copied settings folder carries
// no way to read its secrets. The key is made atomically on first use and never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "settings/secure_file.h"
#include "util/result.h"

namespace kelo::settings {

// Inputs of either direction must be shorter than this (the width of the original 32-bit length).
inline constexpr std::uint64_t kMaxProtectedBytes = 4294967296ULL;
inline constexpr std::size_t kUserKeyBytes = 32;

// $XDG_DATA_HOME/com.kelo.app/keys/user.key (or ~/.local/share/...).
util::Result<std::filesystem::path> default_user_key_file();

class UserCrypto {
 public:
  using KeyFileLocator = std::function<util::Result<std::filesystem::path>()>;

  explicit UserCrypto(KeyFileLocator key_file = default_user_key_file, FileFaultHook faults = {});

  // Errors: "Secret is too large for DPAPI", "DPAPI encryption failed: <cause>".
  util::Result<std::string> protect(std::string_view plaintext) const;
  // The caller owns the plaintext and wipes it when done. Errors: "Encrypted secret is too large
  // for DPAPI", "DPAPI decryption failed: <cause>" (a tampered blob or one from another key
  // included).
  util::Result<std::string> unprotect(std::string_view blob) const;

 private:
  KeyFileLocator key_file_;
  FileFaultHook faults_;
};

// The same with the user's own key file.
util::Result<std::string> dpapi_protect(std::string_view plaintext);
util::Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace kelo::settings
