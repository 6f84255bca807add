// Where the updater finds the feed and the key that update signatures are checked against: the one
// place these two values live. The feed address stays under ".invalid" (a name that never
// resolves) until a release host exists; a build that carries it answers "Updates are not
// available for this build" and asks nothing of the network. The release page that the settings
// page opens after a failed installation is set beside them at build time (the CMake cache value
// KELO_RELEASE_PAGE).
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kUpdateFeedEndpoint =
    "https://updates.kelo.invalid/releases/latest/download/latest.json";
// Base64 of a minisign public-key file (key id 8813943611AA32CD). This is a stand-in: its secret
// half was not kept. Before the first release, make the release pair with `minisign -G`, keep the
// secret key outside this repository and put the new public-key file's Base64 here.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODgxMzk0MzYxMUFBMzJDRApSV1ROTXFvUk5wUVRp"
    "UGtGTnpkMVJkb1ZGUmc5ZGR0a0grVWRaS1F4OEJPMXc1ZlZER05JRFFoKwo=";

}  // namespace kelo::manifest
