// Where the update plug-in finds the feed and the key that update signatures are checked against:
// the one place these two values live. Until the release feed exists they are placeholders, an
// address under ".invalid" (never resolves) and an empty key, so no update can be fetched or
// accepted. The release page that the settings page opens after a failed installation is set
// beside them at build time (the CMake cache value KELO_RELEASE_PAGE).
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kUpdateFeedEndpoint =
    "https://updates.kelo.invalid/releases/latest/download/latest.json";
// 152 characters of Base64 (the two-line public-key file, encoded) once a signing key exists.
inline constexpr std::string_view kUpdatePublicKey = "";

}  // namespace kelo::manifest
