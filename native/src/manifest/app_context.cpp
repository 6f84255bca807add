/*
 * Fills in the fixed description of the program that the shell starts from. Besides copying
 * constants, it parses the version, builds the permission model and looks up the window icon,
 * while the page table comes ready-made from the caller. A malformed version or an unknown
 * permission name throws out of the build; a missing icon only leaves its field empty.
 */
#include "manifest/app_context.h"

#include <stdexcept>

#include "manifest/embedded_file.h"
#include "manifest/overlay_shape.h"
#include "manifest/page_bridge.h"
#include "manifest/update_config.h"

namespace kelo::manifest {

// Walks the text once, with `at` on the first digit of each part. "1.20.3" is read from positions
// 0, 2 and 5 and gives 1, 20 and 3; "1.2", "1..2" and "1.2.3-beta" all throw.
SemanticVersion parse_semantic_version(const std::string& text) {
  SemanticVersion version;
  std::size_t at = 0;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Nine digits reach at most 999999999, which fits a 32-bit int, so stoi below cannot go out of
    // range.
    if (end == at || end - at > 9) throw std::invalid_argument("invalid version: " + text);
    *parts[i] = std::stoi(text.substr(at, end - at));
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') throw std::invalid_argument("invalid version: " + text);
      at = end + 1;
    } else if (end != text.size()) {
      throw std::invalid_argument("invalid version: " + text);
    }
  }
  return version;
}

std::optional<std::vector<std::uint8_t>> embedded_window_icon() {
  for (std::size_t i = 0; i < kEmbeddedIcons_count; ++i) {
    const auto& file = kEmbeddedIcons[i];
    // The view compares characters; comparing the bare pointers would not. Four bytes for each of
    // 32 x 32 pixels make 4096, and a file of another size counts as absent.
    if (std::string_view(file.path) == "/32x32.rgba" && file.size == 32 * 32 * 4) {
      return std::vector<std::uint8_t>(file.data, file.data + file.size);
    }
  }
  return std::nullopt;
}

AppContext build_app_context(PageTable pages) {
  AppContext context;
  context.product_name = "Kelo";
  context.version = KELO_PROJECT_VERSION;
  context.identifier = "com.kelo.app";

  platform::WindowSpec main_window;
  main_window.label = "main";
  main_window.page = "index.html";
  main_window.title = "Настройки Kelo";
  main_window.width = 760;
  main_window.height = 550;
  // Equal to the starting size, so the window may grow but not shrink below 760 x 550.
  main_window.min_size = std::make_pair(760, 550);
  main_window.transparent = true;
  main_window.decorations = false;
  main_window.visible = false;
  main_window.always_on_top = false;
  main_window.focus = true;
  main_window.focusable = true;
  main_window.shadow = true;
  // Frameless: the page draws its own title area, the shell the edges a resizable window needs.
  main_window.resize_edge = 5;

  platform::WindowSpec overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.width = 160;
  overlay.height = 80;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.visible = false;
  overlay.always_on_top = true;
  overlay.focus = false;
  // The overlay appears while the user dictates into another program, so it must not take the
  // keyboard focus from it.
  overlay.focusable = false;
  overlay.shadow = false;
  overlay.shape_reporter = std::string(kOverlayShapeReporter);
  context.windows = {main_window, overlay};

  context.content_security_policy = kContentSecurityPolicy;
  context.frontend_dist = "../src";
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  context.external_programs = {"binaries/whisper-sidecar", "binaries/whisper-server",
                               "binaries/sherpa-onnx-offline"};
  context.updater.endpoints = {std::string(kUpdateFeedEndpoint)};
  context.updater.pubkey = std::string(kUpdatePublicKey);
  context.package = {"kelo-app", context.version, "Kelo contributors",
                     "Kelo — push-to-talk dictation: hold a hotkey, speak, and the text is typed at "
                     "the cursor (local Whisper or Parakeet, or cloud recognition)"};
  // Needs context.version, set near the top, as does the package entry above.
  context.semantic_version = parse_semantic_version(context.version);
  context.permissions = build_permission_model();
  context.page_scripts = {std::string(kPageBridgeScript)};
  context.pages = std::move(pages);
  context.window_icon_rgba = embedded_window_icon();
  return context;
}

}  // namespace kelo::manifest
