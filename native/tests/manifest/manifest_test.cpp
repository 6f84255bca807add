#include <gtest/gtest.h>

#include <regex>

#include "support/brotli_pack.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"

using namespace kelo::manifest;
using kelo::testing::brotli_pack;

namespace {
PageTable table_of(std::initializer_list<std::pair<std::string, std::string>> files,
                   std::vector<std::string>& storage) {
  PageTable table;
  storage.clear();
  storage.reserve(files.size());
  for (const auto& [key, text] : files) {
    storage.push_back(brotli_pack(text));
    table.files.emplace(key, storage.back());
  }
  return table;
}
}  // namespace

TEST(EmbeddedAssets, LookupRules) {
  std::vector<std::string> storage;
  PageTable table = table_of({{"/index.html", "i"}, {"/style.css", "s"}, {"/overlay.html", "o"},
                              {"/docs/index.html", "d"}, {"/a b.js", "ab"}},
                             storage);
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/style.css", "/style.css"},
      {"/overlay", "/overlay.html"},
      {"/overlay.html/", "/overlay.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.js", "/a b.js"},
      {"/no/such/page", "/index.html"},
      {"/%2e%2e/etc/passwd", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(resolve_page_key(table, path), key) << path;
}

TEST(EmbeddedAssets, BuiltInTableHasThePagesAndTheyDecompress) {
  PageTable table = embedded_assets({std::string(kPageBridgeScript)});
  for (const char* key : {"/index.html", "/main.js", "/style.css", "/ui-accessibility.js",
                          "/overlay.html", "/overlay.js"}) {
    ASSERT_EQ(table.files.count(key), 1u) << key;
    auto plain = brotli_decompress(table.files.at(key));
    ASSERT_TRUE(plain.ok()) << key;
    EXPECT_FALSE(plain->empty()) << key;
  }
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  EXPECT_EQ(table.global_script_hashes[0].size(), 53u);
  EXPECT_TRUE(brotli_decompress("not brotli at all").ok() == false);
}

TEST(EmbeddedAssets, ServedMediaTypes) {
  PageTable table = embedded_assets({});
  const std::pair<const char*, const char*> cases[] = {{"/", "text/html"},
                                                        {"/main.js", "text/javascript"},
                                                        {"/style.css", "text/css"},
                                                        {"/overlay.js", "text/javascript"}};
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(serve_page(table, kContentSecurityPolicy, path).media_type, type) << path;
  }
  auto css = serve_page(table, kContentSecurityPolicy, "/style.css");
  EXPECT_TRUE(css.headers.empty()) << "only HTML carries the policy";
}

TEST(EmbeddedAssets, PolicyCompletion) {
  std::vector<std::string> storage;
  PageTable table = table_of(
      {{"/index.html", "<link href=style.css>"},
       {"/overlay.html", "<style nonce=\"__KELO_STYLE_NONCE__\"></style><script "
                         "nonce=\"__KELO_SCRIPT_NONCE__\"></script><i nonce=\"__KELO_SCRIPT_NONCE__\">"}},
      storage);
  table.global_script_hashes = {"'sha256-AAA'", "'sha256-BBB'"};
  table.page_hashes["/overlay.html"] = {"'sha256-PAGE'"};

  auto index = serve_page(table, kContentSecurityPolicy, "/");
  ASSERT_EQ(index.headers.size(), 1u);
  EXPECT_EQ(index.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(index.headers[0].second,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action "
            "'none'; script-src 'self' 'sha256-AAA' 'sha256-BBB'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost");

  auto first = serve_page(table, kContentSecurityPolicy, "/overlay.html");
  auto second = serve_page(table, kContentSecurityPolicy, "/overlay.html");
  std::smatch m;
  const std::string policy = first.headers.at(0).second;
  ASSERT_TRUE(std::regex_search(policy, m,
                                std::regex("script-src 'self' 'nonce-([0-9]+)' 'sha256-AAA' "
                                           "'sha256-BBB' 'sha256-PAGE'; style-src 'self' "
                                           "'unsafe-inline' 'nonce-([0-9]+)';")))
      << policy;
  const std::string script_nonce = m[1], style_nonce = m[2];
  EXPECT_NE(script_nonce, style_nonce);
  EXPECT_EQ(first.body, "<style nonce=\"" + style_nonce + "\"></style><script nonce=\"" +
                            script_nonce + "\"></script><i nonce=\"" + script_nonce + "\">");
  EXPECT_NE(first.headers.at(0).second, second.headers.at(0).second) << "fresh nonces per response";
  EXPECT_EQ(first.body.find("__KELO_"), std::string::npos);
}

TEST(EmbeddedAssets, SelfIsAddedWhereMissing) {
  std::string html = "__KELO_SCRIPT_NONCE__";
  PageTable table;
  auto policy = complete_policy("default-src 'none'; script-src 'none'", table, "/x.html", html,
                                [] { return std::string("7"); });
  EXPECT_EQ(policy, "default-src 'none'; script-src 'none' 'self' 'nonce-7'");
}

TEST(AppContext, IdentityAndWindowTable) {
  AppContext context = build_app_context(PageTable{});
  EXPECT_EQ(context.product_name, "Kelo");
  // The CMake project version, as the pages show it.
  EXPECT_EQ(context.version, KELO_PROJECT_VERSION);
  EXPECT_EQ(context.version, "1.0.10");
  EXPECT_EQ(context.semantic_version.major, 1);
  EXPECT_EQ(context.semantic_version.minor, 0);
  EXPECT_EQ(context.semantic_version.patch, 10);
  EXPECT_EQ(context.package.version, KELO_PROJECT_VERSION);
  EXPECT_EQ(context.identifier, "com.kelo.app");
  EXPECT_EQ(context.content_security_policy, std::string(kContentSecurityPolicy));
  ASSERT_EQ(context.windows.size(), 2u);
  const auto& main_window = context.windows[0];
  const auto& overlay = context.windows[1];
  EXPECT_EQ(main_window.label, "main");
  EXPECT_EQ(main_window.page, "index.html");
  EXPECT_EQ(main_window.title, "Настройки Kelo");
  EXPECT_EQ(main_window.width, 760);
  EXPECT_EQ(main_window.height, 550);
  EXPECT_EQ(main_window.min_size, std::make_pair(760, 550));
  EXPECT_FALSE(main_window.visible);
  EXPECT_FALSE(main_window.decorations);
  EXPECT_TRUE(main_window.transparent);
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.page, "overlay.html");
  EXPECT_EQ(overlay.width, 160);
  EXPECT_EQ(overlay.height, 80);
  EXPECT_TRUE(overlay.always_on_top);
  EXPECT_FALSE(overlay.focusable);
  EXPECT_FALSE(overlay.focus);
  EXPECT_FALSE(overlay.shadow);
  EXPECT_FALSE(overlay.visible);
  ASSERT_TRUE(context.window_icon_rgba.has_value());
  EXPECT_EQ(context.window_icon_rgba->size(), 4096u);
  EXPECT_THROW(parse_semantic_version("1.0"), std::invalid_argument);
  EXPECT_THROW(parse_semantic_version("1.0.x"), std::invalid_argument);
}
