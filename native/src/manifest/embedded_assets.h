// EMBEDDED_ASSETS: the pages of both windows, built into the program as Brotli streams keyed by path,
// and the rules by which the shell serves them from the program's own origin.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "util/result.h"

namespace kelo::manifest {

// Placeholders a page may carry; each response replaces them with fresh nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELO_STYLE_NONCE__";

struct PageTable {
  std::map<std::string, std::string_view> files;  // key "/index.html" -> Brotli stream
  std::vector<std::string> global_script_hashes;   // "'sha256-...'" of the shell's own scripts
  std::map<std::string, std::vector<std::string>> page_hashes;  // per HTML page
};

// The table built into the program, with the hashes of the given page scripts.
PageTable embedded_assets(const std::vector<std::string>& page_scripts);

// "'sha256-<base64>'" of a script text.
std::string script_hash_source(std::string_view script);

// The table key that serves a request path (query already removed): the path, the path + ".html",
// the path + "/index.html", and last "/index.html".
std::string resolve_page_key(const PageTable& table, std::string_view request_path);

util::Result<std::string> brotli_decompress(std::string_view stream);

std::string media_type_for(std::string_view key);

// The policy completed for one HTML response: nonces replace the placeholders in `html` and join
// the policy with the hashes.
std::string complete_policy(std::string_view base_policy, const PageTable& table,
                            const std::string& key, std::string& html,
                            const std::function<std::string()>& make_nonce);

// Serves one request of the program's origin.
platform::PageResponse serve_page(const PageTable& table, std::string_view base_policy,
                                  std::string_view request_path);

}  // namespace kelo::manifest
