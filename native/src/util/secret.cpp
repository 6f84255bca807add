#include "util/secret.h"

#include <sodium.h>

namespace kelo::util {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_secret(std::string& text) noexcept {
  secure_zero(text.data(), text.size());
  text.clear();
  // The buffer holds capacity() characters plus the terminator; all of it may have held key bytes.
  secure_zero(text.data(), text.capacity() + 1);
}

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty() || text.find(secret) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0;;) {
    const auto at = text.find(secret, from);
    if (at == std::string::npos) {
      out.append(text, from, std::string::npos);
      break;
    }
    out.append(text, from, at - from);
    out += "***";
    from = at + secret.size();
  }
  wipe_secret(text);
  return out;
}

void wipe_bytes(std::vector<unsigned char>& bytes) noexcept {
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  secure_zero(bytes.data(), bytes.capacity());
}

}  // namespace kelo::util
