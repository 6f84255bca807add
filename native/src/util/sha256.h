// SHA-256 (OpenSSL EVP) fed piece by piece, so a file can be hashed while it is written or read in
// blocks, never held whole in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::util {

class Sha256 {
 public:
  // Fails only when the crypto library cannot provide SHA-256.
  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far as 64 lower-case hexadecimal characters. Ends the hash:
  // feed nothing after it.
  std::string finish_hex();

 private:
  struct Context;
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// Two hexadecimal digests are the same when they match with ASCII letter case ignored.
bool same_hex_digest(std::string_view a, std::string_view b);

}  // namespace kelo::util
