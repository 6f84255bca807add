// A test's bytes hashed as the download pins carry their digests (64 lower-case hex characters).
#pragma once

#include <string>

#include "util/sha256.h"

namespace kelo::testing {

inline std::string sha256_of(const std::string& bytes) {
  auto digest = util::Sha256::create().value();
  digest.update(bytes);
  return digest.finish_hex();
}

}  // namespace kelo::testing
