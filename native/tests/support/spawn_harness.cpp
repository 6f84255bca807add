// Stands in for Kelo in the kill-with-Kelo test: starts the program named by its arguments the way
// the engines start their servers, prints "child <pid>", then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kelo::platform::ProcessSpec spec;
  spec.program = argv[1];
  for (int i = 2; i < argc; ++i) spec.args.emplace_back(argv[i]);
  spec.stdout_mode = kelo::platform::StdioMode::Null;
  spec.stderr_mode = kelo::platform::StdioMode::Null;
  spec.kill_with_kelo = true;
  auto child = kelo::platform::spawn_process(spec);
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("child %u\n", child->id());
  std::fflush(stdout);
  for (;;) ::pause();
}
