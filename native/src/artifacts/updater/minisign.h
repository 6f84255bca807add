// minisign keys and signatures, checked with libsodium. Only the pre-hashed form ("ED": Ed25519
// over the file's BLAKE2b-512) is accepted; the legacy form that signs the whole file is refused.
// A signature file also carries a trusted comment, covered by its global signature, which the
// caller compares with what it expects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::artifacts {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};  // over the file's BLAKE2b-512
  std::string trusted_comment;               // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it ("8813943611AA32CD").
std::string key_id_text(const MinisignKeyId& id);

// A public key as the configuration holds it: Base64 of the whole public-key file (an untrusted
// comment line, then the key line). The key line alone is accepted too.
util::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view configured);
// The key line of a public-key file: Base64 of "Ed", the key id and the Ed25519 key.
util::Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line);

// A signature file's text (four lines). Fails on the legacy form, a malformed line or a trusted
// comment that is not valid UTF-8 without control characters.
util::Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// The same from Base64 of the signature file's text, as update feeds carry it.
util::Result<MinisignSignature> decode_minisign_signature(std::string_view base64);

// The key id matches and the global signature covers the signature and its trusted comment.
util::Status verify_signature_origin(const MinisignPublicKey& key,
                                     const MinisignSignature& signature);
// The signature matches the file's BLAKE2b-512 digest.
util::Status verify_file_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                const std::array<std::uint8_t, 64>& digest);

// BLAKE2b-512 fed piece by piece, so a package is hashed while it is written.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::string_view bytes);
  // Ends the hash: feed nothing after it.
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelo::artifacts
