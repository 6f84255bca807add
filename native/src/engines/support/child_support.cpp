/*
 * Helpers for starting child programs and for writing about them in messages. A free port is found
 * by binding a loopback listener and closing it again, and the process-group functions wrap the
 * platform's group and put context in front of its errors. Text for messages is walked one UTF-8
 * sequence at a time and escaped, so control characters and broken bytes become visible.
 */
#include "engines/support/child_support.h"

#include <cstdio>

#include "platform/net.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {

util::Result<std::uint16_t> reserve_local_port() {
  auto listener = platform::LoopbackListener::bind_any_port();
  if (!listener) return util::fail("Failed to reserve a local Parakeet port: " + listener.error());
  auto port = listener->local_port();
  if (!port) return util::fail("Failed to inspect the reserved Parakeet port: " + port.error());
  // Closed before returning so that the child can bind the port itself.
  listener->close();
  return *port;
}

std::filesystem::path short_path_or_unchanged(const std::filesystem::path& path) { return path; }

util::Result<platform::KillOnCloseGroup> create_kill_on_close_job() {
  return platform::KillOnCloseGroup{};
}

util::Status assign_process_to_job(platform::KillOnCloseGroup& job,
                                   const platform::ChildProcess& child) {
  if (auto assigned = job.assign(child); !assigned) {
    return util::fail("Could not add the process to its kill-on-close group: " + assigned.error());
  }
  return {};
}

namespace {
// Covers control characters and also invisible ones such as zero-width and direction marks, which
// could make a quoted path look different from what it is.
bool is_non_printable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// Does no checking: `len` must come from the validation in the caller. For the bytes C3 A9, (0x03
// << 6) | 0x29 gives U+00E9.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}
}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  char hex[16];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = util::valid_utf8_sequence_length(text, i);
    if (len == 0) {
      // Without the unsigned cast, a byte above 0x7F could be sign-extended and print as FFFFFFE9
      // instead of E9. Only one byte is skipped, so a valid sequence right after it is still
      // recognised.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
      continue;
    }
    const char32_t cp = decode_at(text, i, len);
    switch (cp) {
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (is_non_printable(cp)) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
          out += hex;
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_text(path.native()); }

std::string foreign_port_listener_text(std::uint16_t port, std::string_view engine) {
  return "Another program listens on port " + std::to_string(port) + ", reserved for the " +
         std::string(engine) + " server; it is not taken for the server";
}

}  // namespace kelo::engines
