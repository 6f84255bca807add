/*
 * Turns a request path into a finished page response. The path is resolved to a table key, the
 * Brotli stream under that key is unpacked, and an HTML page also gets a Content-Security-Policy
 * header made for that one response. The table holds views into the built-in data, so pages are
 * unpacked anew for each request and nothing is cached. Script hashes are computed once, when the
 * table is built, while nonces are drawn per response and written into both the page and its
 * policy, which must agree.
 */
#include "manifest/embedded_assets.h"

#include <brotli/decode.h>
#include <sodium.h>

#include <cstring>
#include <sstream>

#include "manifest/embedded_file.h"

namespace kelo::manifest {

// The views point straight at the packed arrays, which live as long as the program, so the table
// can be copied or moved freely. If a path occurred twice, emplace would keep the first file.
PageTable embedded_assets(const std::vector<std::string>& page_scripts) {
  PageTable table;
  for (std::size_t i = 0; i < kEmbeddedPages_count; ++i) {
    const auto& file = kEmbeddedPages[i];
    table.files.emplace(file.path,
                        std::string_view(reinterpret_cast<const char*>(file.data), file.size));
  }
  for (const auto& script : page_scripts) table.global_script_hashes.push_back(script_hash_source(script));
  // Neither page has an inline script of its own.
  table.page_hashes["/index.html"] = {};
  table.page_hashes["/overlay.html"] = {};
  return table;
}

// A browser compares this value with the hash of the exact script text, so changing even one space
// in a script needs a new hash. The 32-byte digest becomes 44 base64 characters, and the buffer
// also has room for the closing zero.
std::string script_hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + encoded + "'";
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%" followed by two hex digits and copies everything else unchanged: "a%20b"
// becomes "a b", while "100%" and "%zz" stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
}  // namespace

// "/overlay/" loses its last slash, then its first, and "overlay" finds "/overlay.html" as the
// second candidate. The result may be absent from the table, since the final fallback is returned
// without a lookup; serve_page checks for that.
std::string resolve_page_key(const PageTable& table, std::string_view request_path) {
  std::string_view trimmed = request_path;
  // One slash is removed, and before decoding, so an encoded "%2F" at the end is not trimmed here.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (table.files.count("/" + candidate) != 0) return "/" + candidate;
  }
  return "/index.html";
}

// Unpacks in steps of up to 16 KiB, because the stream's unpacked size is not known beforehand.
// The decoder advances next_in and available_in itself, so each pass goes on where the last one
// stopped.
util::Result<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return util::fail("Failed to create the Brotli decoder");
  std::string out;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  // Starting with this value lets the first pass run.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out now holds the unused room, so the difference is what this pass produced.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // All input was given at once, so a request for more input means a truncated stream and fails
  // like a corrupt one. What was unpacked until then is dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return util::fail("Corrupt embedded page data");
  return out;
}

// The suffix match is case-sensitive. The answer also decides whether serve_page adds a policy,
// which it does for "text/html" alone.
std::string media_type_for(std::string_view key) {
  auto ends_with = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

namespace {
std::size_t replace_all(std::string& text, std::string_view from, const std::string& to) {
  std::size_t count = 0;
  // The search resumes behind the inserted text, so a replacement that contained the placeholder
  // would not be replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}
}  // namespace

// Changes `html` in place as well as returning the policy, so the caller must send both together.
// A page without placeholders gets no nonces, and make_nonce is then not called.
std::string complete_policy(std::string_view base_policy, const PageTable& table,
                            const std::string& key, std::string& html,
                            const std::function<std::string()>& make_nonce) {
  std::vector<std::string> script_sources, style_sources;
  if (html.find(kScriptNoncePlaceholder) != std::string::npos) {
    std::string nonce = make_nonce();
    // Every occurrence in the page gets the same nonce, so one source in the policy covers them
    // all.
    replace_all(html, kScriptNoncePlaceholder, nonce);
    script_sources.push_back("'nonce-" + nonce + "'");
  }
  if (html.find(kStyleNoncePlaceholder) != std::string::npos) {
    std::string nonce = make_nonce();
    replace_all(html, kStyleNoncePlaceholder, nonce);
    style_sources.push_back("'nonce-" + nonce + "'");
  }
  for (const auto& hash : table.global_script_hashes) script_sources.push_back(hash);
  if (auto it = table.page_hashes.find(key); it != table.page_hashes.end()) {
    for (const auto& hash : it->second) script_sources.push_back(hash);
  }

  // Split into directives, extend script-src and style-src, and join again in the same order.
  std::vector<std::string> directives;
  std::string current;
  std::stringstream in{std::string(base_policy)};
  while (std::getline(in, current, ';')) {
    auto first = current.find_first_not_of(' ');
    // Skips empty pieces, such as the one after a closing "; ".
    if (first == std::string::npos) continue;
    directives.push_back(current.substr(first));
  }
  // Adds sources to one directive. With one hash, "script-src 'self'" becomes "script-src 'self'
  // 'sha256-...'".
  auto extend = [&](const std::string& name, const std::vector<std::string>& sources) {
    // Leaving the directive untouched matters for style-src: browsers ignore 'unsafe-inline' once
    // a nonce or hash stands beside it.
    if (sources.empty()) return;
    for (auto& directive : directives) {
      // The space after the name keeps "script-src" from matching "script-src-elem".
      if (directive.rfind(name + " ", 0) == 0 || directive == name) {
        if (directive.find("'self'") == std::string::npos) directive += " 'self'";
        for (const auto& source : sources) directive += " " + source;
        return;
      }
    }
    // A directive of its own replaces the default-src fallback, so 'self' has to be named again.
    std::string added = name + " 'self'";
    for (const auto& source : sources) added += " " + source;
    directives.push_back(added);
  };
  extend("script-src", script_sources);
  extend("style-src", style_sources);
  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

platform::PageResponse serve_page(const PageTable& table, std::string_view base_policy,
                                  std::string_view request_path) {
  platform::PageResponse response;
  const std::string key = resolve_page_key(table, request_path);
  auto it = table.files.find(key);
  // Reached only when the table lacks "/index.html" too, as every other unknown path falls back to
  // that page.
  if (it == table.files.end()) {
    response.media_type = "text/plain";
    response.body = "Not found";
    return response;
  }
  auto body = brotli_decompress(it->second);
  if (!body) {
    response.media_type = "text/plain";
    response.body = body.error();
    return response;
  }
  response.body = std::move(body.value());
  response.media_type = media_type_for(key);
  if (response.media_type == "text/html") {
    // Eight random bytes written as a decimal number, whose digits need no escaping in the page or
    // in the policy.
    auto nonce = [] {
      std::uint64_t value;
      randombytes_buf(&value, sizeof value);
      return std::to_string(value);
    };
    // Must follow the unpacking, since complete_policy writes the nonces into response.body.
    response.headers.emplace_back("Content-Security-Policy",
                                  complete_policy(base_policy, table, key, response.body, nonce));
  }
  return response;
}

}  // namespace kelo::manifest
