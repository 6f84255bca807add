// Preloaded into a real program to hold one of its file opens on a latch: an fopen of a path that
// ends with $KELO_TEST_LATCH_SUFFIX creates "entered" in $KELO_TEST_LATCH_DIR, then waits until
// "release" appears there. Everything else passes straight through. It lets a black-box test catch
// the program with a job that cannot finish.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

bool latched_path(const char* path) {
  const char* suffix = getenv("KELO_TEST_LATCH_SUFFIX");
  if (path == nullptr || suffix == nullptr || *suffix == '\0') return false;
  const size_t length = strlen(path), suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(path + length - suffix_length, suffix) == 0;
}

void wait_on_latch() {
  const char* dir = getenv("KELO_TEST_LATCH_DIR");
  if (dir == nullptr) return;
  const std::string entered = std::string(dir) + "/entered";
  const std::string release = std::string(dir) + "/release";
  const int fd = open(entered.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  struct stat info {};
  const timespec pause{0, 20 * 1000 * 1000};
  while (stat(release.c_str(), &info) != 0) nanosleep(&pause, nullptr);
}

using FopenFn = FILE* (*)(const char*, const char*);

FILE* forward(const char* symbol, const char* path, const char* mode) {
  auto real = reinterpret_cast<FopenFn>(dlsym(RTLD_NEXT, symbol));
  return real != nullptr ? real(path, mode) : nullptr;
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  if (latched_path(path)) wait_on_latch();
  return forward("fopen", path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  if (latched_path(path)) wait_on_latch();
  return forward("fopen64", path, mode);
}
