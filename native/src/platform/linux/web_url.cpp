// The URL parser is GLib's GUri: Debian's GLib has it, and it tells schemes apart where libcurl's
// URL API refuses forms like "mailto:".
#include "platform/web_url.h"

#include <glib.h>

#include <memory>

namespace kelo::platform {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct CharsDeleter {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

util::Result<ParsedUrl> parse_absolute_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return util::fail("URL contains a NUL character");
  const std::string owned(text);
  GError* error = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(
      g_uri_parse(owned.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                         G_URI_FLAGS_SCHEME_NORMALIZE),
                  &error));
  if (!uri) {
    std::string reason =
        error != nullptr && error->message != nullptr ? error->message : "URL could not be parsed";
    if (error != nullptr) g_error_free(error);
    return util::fail(reason);
  }
  ParsedUrl parsed;
  parsed.scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (host != nullptr) parsed.host = host;
  // The relaxed parser can end a host at ";" and leave a path that does not start with "/"; such a
  // pair has no written form (GLib would refuse it with a critical warning).
  const char* path = g_uri_get_path(uri.get());
  if (host != nullptr && path != nullptr && path[0] != '\0' && path[0] != '/') {
    return util::fail("URL has a host followed by a relative path");
  }
  std::unique_ptr<char, CharsDeleter> written(g_uri_to_string(uri.get()));
  if (!written) return util::fail("URL could not be written out");
  parsed.serialized = written.get();
  return parsed;
}

}  // namespace kelo::platform
