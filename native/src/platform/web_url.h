// Web addresses from the pages: the system's URL parser, and the desktop's opener that shows one in
// the user's browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::platform {

struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // absent for addresses without an authority ("mailto:...")
  std::string serialized;           // the parsed address written out again
};

// Parses an absolute address as a browser takes one that was typed or pasted: blanks around it and
// tabs and line breaks inside it are dropped, blanks inside it are percent-encoded, the scheme is
// lower-cased (and a port that is the scheme's default dropped); escapes of unreserved characters
// ("%41") are decoded, every other escape ("%2F") is kept; the host keeps its case. The error is
// the parser's own text.
util::Result<ParsedUrl> parse_absolute_url(std::string_view text);

// Hands one address to the desktop's opener (xdg-open, found on PATH) as a single argument, never
// through a shell, and does not wait for it: the browser may run for hours. Fails when the opener
// cannot be found or started.
util::Status open_in_browser(const std::string& url);

}  // namespace kelo::platform
