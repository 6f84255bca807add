/*
 * Computes SHA-256 digests over data fed in pieces and compares digests given as hexadecimal text.
 * A hash starts in the factory, takes updates in stream order and ends with the hex output, all on
 * one OpenSSL context that moves with its owner.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

namespace kelo::util {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  // Also runs when creation fails part-way; freeing a null context does nothing.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined here because Context is complete only in this file. A moved-from hash holds no context
// and must not be fed or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto context = std::make_unique<Context>();
  context->md = EVP_MD_CTX_new();
  if (context->md == nullptr || EVP_DigestInit_ex(context->md, EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is unavailable");
  }
  return Sha256(std::move(context));
}

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(context_->md, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF gives "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool same_hex_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kelo::util
