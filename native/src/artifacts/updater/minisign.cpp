/*
 * Turns Base64 text into minisign keys and signatures and checks them with libsodium. Decoding
 * runs in layers: the outer Base64 holds a text file, next_line cuts that into lines, and the key
 * or signature line is Base64 again around binary fields of fixed width. Checking has two separate
 * parts: verify_signature_origin needs only the key and the signature file, while
 * verify_file_digest also needs the digest that Blake2b512 builds from the package bytes.
 * Malformed input comes back as a failed result; only a libsodium that cannot start throws.
 */
#include "artifacts/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/utf8.h"

namespace kelo::artifacts {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// minisign's own limit on a comment line.
constexpr std::size_t kMaxCommentBytes = 1024;

// The static is set once, even when several threads arrive together. sodium_init gives 0 the first
// time and 1 when the library is already running, so only a negative value is a failure; that
// failure is remembered and later calls throw as well.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Strict standard Base64 with padding; no white space inside.
util::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  // Rounded up so that the output fits: 56 characters give 56 / 4 * 3 + 3 = 45 bytes of room for
  // the 42 bytes of a key line. The resize below cuts the excess.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin stops at the first character outside the alphabet and
  // can still return 0, so success also requires `end` to have reached the end of the text.
  if (text.empty() ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return util::fail("not valid Base64");
  }
  out.resize(length);
  return out;
}

// Splits off the next line (a "\n" or "\r\n" ending); false when nothing is left.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const auto end = text.find('\n');
  line = text.substr(0, end);
  // The rest starts after the newline, so a final "\n" adds no empty line: "a\nb\n" gives "a",
  // then "b", then false.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool is_clean_utf8(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test against 0x20,
    // which would refuse all non-ASCII text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return util::is_valid_utf8(text);
}

}  // namespace

// Walks from the last byte to the first: the bytes CD 32 AA 11 36 94 13 88 become
// "8813943611AA32CD". The loop condition tests before it decrements, so the unsigned index stops
// after 0 instead of wrapping into the body.
std::string key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // minisign stores the id little-endian and prints it as a number.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0x0F];
  }
  return text;
}

util::Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes) return util::fail("the public key is " + bytes.error());
  // Bytes 0-1 are the algorithm, 2-9 the key id and 10-41 the key. The exact length is checked
  // first because the indexing and copies below rely on it.
  if (bytes->size() != 2 + 8 + 32) return util::fail("the public key has the wrong length");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return util::fail("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

util::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view configured) {
  if (configured.empty()) return util::fail("no public key is configured");
  auto file = decode_base64(configured);
  if (!file) return util::fail("the public key is " + file.error());
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  std::string_view first, second, rest;
  if (!next_line(text, first)) return util::fail("the public key is empty");
  // A bare key line is valid Base64 too, but decodes to binary that starts with "Ed", so the
  // missing comment prefix tells the two forms apart. The configured text is passed on undecoded,
  // since parse_minisign_key_line does its own decoding.
  if (first.rfind(kUntrustedPrefix, 0) != 0) {
    // Base64 of the key line itself, without the file around it.
    return parse_minisign_key_line(configured);
  }
  if (!next_line(text, second)) return util::fail("the public key file has no key line");
  // Empty lines after the key line are tolerated; any other text is an error.
  while (next_line(text, rest)) {
    if (!rest.empty()) return util::fail("the public key file has more than two lines");
  }
  return parse_minisign_key_line(second);
}

util::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view untrusted, signature_line, trusted, global_line, rest;
  if (!next_line(text, untrusted) || !next_line(text, signature_line) ||
      !next_line(text, trusted) || !next_line(text, global_line)) {
    return util::fail("the signature file is incomplete");
  }
  while (next_line(text, rest)) {
    if (!rest.empty()) return util::fail("the signature file has more than four lines");
  }
  if (untrusted.rfind(kUntrustedPrefix, 0) != 0 || untrusted.size() > kMaxCommentBytes) {
    return util::fail("the signature file does not begin with an untrusted comment");
  }
  auto bytes = decode_base64(signature_line);
  if (!bytes) return util::fail("the signature is " + bytes.error());
  if (bytes->size() != 2 + 8 + 64) return util::fail("the signature has the wrong length");
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  // In a key line "Ed" is the required mark, but in a signature it means the legacy form. The
  // accepted "ED" differs only in case, so the comparison must stay case-sensitive.
  if (algorithm == "Ed") {
    return util::fail("the signature uses the legacy form (not pre-hashed), which is not accepted");
  }
  if (algorithm != "ED") return util::fail("the signature uses an unknown algorithm");
  if (trusted.rfind(kTrustedPrefix, 0) != 0) {
    return util::fail("the signature file has no trusted comment");
  }
  // The global signature covers the comment without its prefix, so exactly these bytes are kept;
  // trimming or normalising them would make verify_signature_origin fail.
  const std::string_view comment = trusted.substr(kTrustedPrefix.size());
  if (comment.size() > kMaxCommentBytes || !is_clean_utf8(comment)) {
    return util::fail("the trusted comment is not plain text");
  }
  auto global = decode_base64(global_line);
  if (!global) return util::fail("the global signature is " + global.error());
  if (global->size() != 64) return util::fail("the global signature has the wrong length");

  MinisignSignature signature;
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(comment);
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

util::Result<MinisignSignature> decode_minisign_signature(std::string_view base64) {
  if (base64.empty()) return util::fail("no signature is given");
  auto file = decode_base64(base64);
  if (!file) return util::fail("the signature file is " + file.error());
  // The parser works on views into `file` but copies what it returns, so the result outlives this
  // function's buffer.
  return parse_minisign_signature(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

util::Status verify_signature_origin(const MinisignPublicKey& key,
                                     const MinisignSignature& signature) {
  ensure_sodium();
  // The id is only a label for choosing a key, and the proof is the signature check below.
  // Comparing it first lets the error name both keys instead of reporting a plain mismatch.
  if (signature.key_id != key.key_id) {
    return util::fail("the signature was made with another key (key id " +
                      key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                      ")");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, so a
  // 20-byte comment makes 84 bytes. The raw bytes may include zeros, hence the explicit lengths.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0) {
    return util::fail("the trusted comment does not match its global signature");
  }
  return {};
}

// The digest itself is the signed message here, not the package. Success says nothing about the
// trusted comment, which verify_signature_origin covers.
util::Status verify_file_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                const std::array<std::uint8_t, 64>& digest) {
  ensure_sodium();
  if (signature.key_id != key.key_id) {
    return util::fail("the signature was made with another key (key id " +
                      key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                      ")");
  }
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return util::fail("the signature does not match the package");
  }
  return {};
}

// Keeps sodium.h out of the header. The destructor and moves are defaulted below this definition
// because unique_ptr needs the complete type to delete it.
struct Blake2b512::State {
  crypto_generichash_state hash;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed, with 64 bytes of output; finish must ask for the same length.
  crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}

Blake2b512::~Blake2b512() = default;
// A moved-from hash has no state left, so it may only be destroyed or assigned to.
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

}  // namespace kelo::artifacts
