// Serves one page file of src/ the way the program's own origin does: prints a JSON object with the
// content security policy completed for it and the body with its nonce placeholders filled in.
// usage: kelo_page_policy <file> <key>     (key: the table path, e.g. "/index.html")
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kelo_page_policy <file> <key>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "kelo_page_policy: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string body((std::istreambuf_iterator<char>(in)), {});
  kelo::manifest::PageTable table;
  table.page_hashes[argv[2]] = {};
  std::size_t counter = 0;
  const std::string policy = kelo::manifest::complete_policy(
      kelo::manifest::kContentSecurityPolicy, table, argv[2], body,
      [&counter] { return "kelo" + std::to_string(++counter) + "test"; });
  std::cout << nlohmann::json{{"policy", policy}, {"body", body}}.dump();
  return 0;
}
