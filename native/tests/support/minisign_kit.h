// Update signing keys and signatures made at test time by the minisign program, the way releases
// are signed: a key pair without a password (-G -W), pre-hashed signatures with a trusted comment
// (-S -t) and, for the refusal tests, legacy ones (-l). Feeds carry a signature as Base64 of the
// signature file, and the configuration a public key as Base64 of the public-key file.
#pragma once

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelo::testing {

inline std::string base64_of(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline void run_minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  const auto code = child.wait_for(std::chrono::seconds(60));
  if (!code || *code != 0) throw std::runtime_error("minisign failed");
}

class MinisignKit {
 public:
  MinisignKit() {
    run_minisign(
        {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }

  // The public-key file, as `minisign -V -p` reads it.
  std::filesystem::path public_key_path() const { return dir_ / "key.pub"; }
  // The public key as the configuration holds it (152 characters).
  std::string configured_pubkey() const { return base64_of(read_file(dir_ / "key.pub")); }

  // The signature file's text for `file`.
  std::string signature_file(const std::filesystem::path& file, const std::string& comment,
                             bool legacy = false) const {
    const auto out = dir_ / ("sig-" + std::to_string(++count_) + ".minisig");
    std::vector<std::string> args = {"-S",         "-s",          (dir_ / "key.sec").string(),
                                     "-m",         file.string(), "-x",
                                     out.string(), "-t",          comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_file(out);
  }
  // As an update feed carries it.
  std::string feed_signature(const std::filesystem::path& file, const std::string& comment,
                             bool legacy = false) const {
    return base64_of(signature_file(file, comment, legacy));
  }

 private:
  TempDir dir_;
  mutable int count_ = 0;
};

}  // namespace kelo::testing
