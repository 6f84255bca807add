// Preloaded into Kelo's Parakeet server program to stand in for faults of the sherpa-onnx library:
// KELO_TEST_SHERPA_VERSION makes it report another release, KELO_TEST_SHERPA_DECODE_THROWS makes
// every decode throw (as the library does when ONNX Runtime fails), KELO_TEST_SHERPA_LOAD_HOLD=PATH
// makes the model load (a slow one) last until PATH exists, creating PATH.loading when it begins.
// Otherwise the library answers. KELO_TEST_SHERPA_SEND_BUFFER=BYTES gives the listening socket (and
// so every connection) a send buffer of that size, fixed, so replies a client does not read soon
// wait in the server rather than in the kernel.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" {

int listen(int fd, int backlog) {
  if (const char* size = std::getenv("KELO_TEST_SHERPA_SEND_BUFFER")) {
    const int bytes = std::atoi(size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  using Real = int (*)(int, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "listen"));
  return real(fd, backlog);
}

const void* SherpaOnnxCreateOfflineRecognizer(const void* config) {
  if (const char* hold = std::getenv("KELO_TEST_SHERPA_LOAD_HOLD")) {
    const std::string begun = std::string(hold) + ".loading";
    const int fd = ::open(begun.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    while (::access(hold, F_OK) != 0) ::usleep(10000);
  }
  using Real = const void* (*)(const void*);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SherpaOnnxCreateOfflineRecognizer"));
  return real(config);
}

const char* SherpaOnnxGetVersionStr(void) {
  if (const char* version = std::getenv("KELO_TEST_SHERPA_VERSION")) return version;
  using Real = const char* (*)();
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SherpaOnnxGetVersionStr"));
  return real();
}

void SherpaOnnxDecodeOfflineStream(const void* recognizer, const void* stream) {
  if (std::getenv("KELO_TEST_SHERPA_DECODE_THROWS") != nullptr) {
    throw std::runtime_error("injected decode failure");
  }
  using Real = void (*)(const void*, const void*);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SherpaOnnxDecodeOfflineStream"));
  real(recognizer, stream);
}

}  // extern "C"
