/*
 * Checks minisign keys and signatures from text to proof, using key pairs and signature files made
 * by a test kit. A configured key and a signature file are first decoded, which settles their
 * form; then verify_signature_origin ties the signature and its trusted comment to the key, and
 * verify_file_digest ties it to the BLAKE2b-512 digest of the package. Damaged input is built by
 * changing one part of a good file, and each case expects the exact error text, so it also shows
 * at which step the input is refused.
 */
#include "artifacts/updater/minisign.h"

#include <gtest/gtest.h>

#include "support/minisign_kit.h"
#include "support/temp_dir.h"

using namespace kelo::artifacts;
using kelo::testing::base64_of;
using kelo::testing::MinisignKit;
using kelo::testing::TempDir;

namespace {

// One key pair for the whole process, made on first use. Tests that need a foreign key create
// their own kit.
const MinisignKit& kit() {
  static MinisignKit shared;
  return shared;
}

// Feeds the hash in small pieces; 7 does not divide the 128-byte block of BLAKE2b, so input is
// carried over between updates. The piece must not be 0, or the loop would not advance.
std::array<std::uint8_t, 64> blake2b_of(const std::string& bytes, std::size_t piece = 7) {
  Blake2b512 hash;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    hash.update(std::string_view(bytes).substr(at, piece));
  }
  return hash.finish();
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, int index, const std::string& line) {
  std::string out;
  std::size_t at = 0;
  for (int i = 0; at < file.size(); ++i) {
    const auto end = file.find('\n', at);
    out += (i == index ? line : file.substr(at, end - at)) + "\n";
    at = end == std::string::npos ? file.size() : end + 1;
  }
  return out;
}

}  // namespace

TEST(Minisign, MadeByMinisignVerifies) {
  TempDir dir;
  const std::string package = "#!/bin/sh\necho installed\n" + std::string(100000, 'x');
  kelo::testing::write_file(dir / "pkg.sh", package);
  auto key = decode_minisign_public_key(kit().configured_pubkey());
  ASSERT_TRUE(key.ok()) << key.error();
  // A comment line of 56 bytes and a key line of 57, newlines included, make 113 bytes, which
  // Base64 turns into 38 groups of four characters.
  EXPECT_EQ(kit().configured_pubkey().size(), 152u);

  const std::string file = kit().signature_file(dir / "pkg.sh", "kelo-update 1.2.0 linux-x86_64");
  auto signature = parse_minisign_signature(file);
  ASSERT_TRUE(signature.ok()) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "kelo-update 1.2.0 linux-x86_64");
  EXPECT_EQ(key_id_text(signature->key_id), key_id_text(key->key_id));
  EXPECT_TRUE(verify_signature_origin(*key, *signature).ok());
  EXPECT_TRUE(verify_file_digest(*key, *signature, blake2b_of(package)).ok());
  // The same package hashed in large pieces must give the same digest, so how a download is split
  // has no influence.
  EXPECT_TRUE(verify_file_digest(*key, *signature, blake2b_of(package, 65536)).ok());

  auto tampered = package;
  // Flips a single bit inside the word "installed"; the length stays the same.
  tampered[20] ^= 1;
  auto bad = verify_file_digest(*key, *signature, blake2b_of(tampered));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the signature does not match the package");

  // The feed form: Base64 of the file.
  auto decoded = decode_minisign_signature(base64_of(file));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->signature, signature->signature);

  // minisign stores the id little-endian and prints it as a number.
  EXPECT_EQ(key_id_text(MinisignKeyId{0xdd, 0xde, 0x0c, 0x65, 0x10, 0xbb, 0x67, 0x80}),
            "8067BB10650CDEDD");
}

TEST(Minisign, RefusesWhatIsNotProof) {
  TempDir dir;
  kelo::testing::write_file(dir / "pkg.sh", "#!/bin/sh\n");
  MinisignKit other;
  auto key = decode_minisign_public_key(kit().configured_pubkey());
  ASSERT_TRUE(key.ok());
  const std::string good = kit().signature_file(dir / "pkg.sh", "kelo-update 1.2.0 linux-x86_64");

  // Another key: refused by id before any signature is checked.
  auto foreign = parse_minisign_signature(
      other.signature_file(dir / "pkg.sh", "kelo-update 1.2.0 linux-x86_64"));
  // Parsing succeeds because it looks only at the form and knows no key; the key comes in with the
  // origin check.
  ASSERT_TRUE(foreign.ok());
  auto origin = verify_signature_origin(*key, *foreign);
  ASSERT_FALSE(origin.ok());
  EXPECT_EQ(origin.error(), "the signature was made with another key (key id " +
                                key_id_text(foreign->key_id) + ", expected " +
                                key_id_text(key->key_id) + ")");

  // A trusted comment changed after signing.
  auto forged = parse_minisign_signature(
      with_line(good, 2, "trusted comment: kelo-update 9.9.9 linux-x86_64"));
  // The changed comment is still well formed, so it passes parsing and is caught by the global
  // signature.
  ASSERT_TRUE(forged.ok()) << forged.error();
  auto forged_origin = verify_signature_origin(*key, *forged);
  ASSERT_FALSE(forged_origin.ok());
  EXPECT_EQ(forged_origin.error(), "the trusted comment does not match its global signature");

  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {kit().signature_file(dir / "pkg.sh", "x", /*legacy=*/true),
       "the signature uses the legacy form (not pre-hashed), which is not accepted"},
      {with_line(good, 0, "comment: x"),
       "the signature file does not begin with an untrusted comment"},
      {with_line(good, 1, "not base64!"), "the signature is not valid Base64"},
      {with_line(good, 1, base64_of("ED12345678")), "the signature has the wrong length"},
      {with_line(good, 1, base64_of("XX" + std::string(72, 'a'))),
       "the signature uses an unknown algorithm"},
      {with_line(good, 2, "kelo-update 1.2.0 linux-x86_64"),
       "the signature file has no trusted comment"},
      {with_line(good, 2, "trusted comment: a\tb"), "the trusted comment is not plain text"},
      {with_line(good, 2, "trusted comment: \xff"), "the trusted comment is not plain text"},
      {with_line(good, 3, base64_of("short")), "the global signature has the wrong length"},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "the signature file is incomplete"},
      {good + "extra\n", "the signature file has more than four lines"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_minisign_signature(c.file);
    ASSERT_FALSE(parsed.ok()) << c.file;
    EXPECT_EQ(parsed.error(), c.error) << c.file;
  }
  auto empty = decode_minisign_signature("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "no signature is given");
}

TEST(Minisign, ConfiguredKeyForms) {
  const std::string file = kelo::testing::base64_of(
      "untrusted comment: minisign public key 8067BB10650CDEDD\n"
      "RWTd3gxlELtngHXeVKjV7ansqkxR/3Ix7fXTu/9Pm3w8Xf96VS+z+hVP\n");
  auto key = decode_minisign_public_key(file);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "8067BB10650CDEDD");
  // The bare key line is accepted as well as the Base64 of the whole file, and both must give the
  // same key.
  auto line =
      decode_minisign_public_key("RWTd3gxlELtngHXeVKjV7ansqkxR/3Ix7fXTu/9Pm3w8Xf96VS+z+hVP");
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line->key, key->key);

  // A key has 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. "RWQ=" decodes to 2
  // bytes and fails on length; "Xy" plus 40 bytes fits and fails on the algorithm. "hello" is no
  // key file, so it is measured as a bare key and gets the length error, not the one about a
  // missing key line.
  const struct {
    std::string configured;
    std::string error;
  } cases[] = {
      {"", "no public key is configured"},
      {"!!!", "the public key is not valid Base64"},
      {base64_of("untrusted comment: x\n"), "the public key file has no key line"},
      {base64_of("untrusted comment: x\nRWQ=\n"), "the public key has the wrong length"},
      {base64_of("untrusted comment: x\n" + base64_of("Xy" + std::string(40, 'k')) + "\n"),
       "the public key is not an Ed25519 minisign key"},
      {base64_of("untrusted comment: x\nRWTd3gxlELtngHXeVKjV7ansqkxR/3Ix7fXTu/9Pm3w8Xf96VS+z+hVP\n"
                 "more\n"),
       "the public key file has more than two lines"},
      {base64_of("hello"), "the public key has the wrong length"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_minisign_public_key(c.configured);
    ASSERT_FALSE(decoded.ok()) << c.configured;
    EXPECT_EQ(decoded.error(), c.error) << c.configured;
  }
}
