// Preloaded into Kelo's Parakeet server program to stand in for faults of the sherpa-onnx library:
// KELO_TEST_SHERPA_VERSION makes it report another release, KELO_TEST_SHERPA_DECODE_THROWS makes
// every decode throw (as the library does when ONNX Runtime fails). Otherwise the library answers.
#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

extern "C" {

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
