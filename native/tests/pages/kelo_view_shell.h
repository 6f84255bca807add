// The desktop shell as the Kelo-view tests make it: Kelo's embedded pages served with their
// scripts and policy as start-up serves them, and the shell created as a program of that name.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "platform/shell.h"
#include "util/result.h"

namespace kelo::testing {

inline void serve_embedded_pages(platform::ShellOptions& options,
                                 std::shared_ptr<const manifest::AppContext> context) {
  options.page_scripts = context->page_scripts;
  options.pages = [context](std::string_view path) {
    return manifest::serve_page(context->pages, context->content_security_policy, path);
  };
}

// A count a long run can raise through the environment (stress rounds, say).
inline int count_from_env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

inline util::Result<std::unique_ptr<platform::DesktopShell>> create_test_shell(
    std::string program, platform::ShellOptions options) {
  int argc = 1;
  char* raw[] = {program.data(), nullptr};
  char** argv = raw;
  return platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
}

}  // namespace kelo::testing
