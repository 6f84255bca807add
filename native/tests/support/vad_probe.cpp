// Loads ONNX Runtime and the built-in Silero model the way Kelo does and judges one silent frame.
// Prints "<runtime version> <library path> <probability>"; on failure the error, exit code 1.
#include <cstdio>
#include <vector>

#include "vad/silero_model.h"

int main() {
  auto model = kelo::vad::shared_silero_model();
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  auto detector = (*model)->new_detector(16000, 512);
  if (!detector.ok()) {
    std::fprintf(stderr, "%s\n", detector.error().c_str());
    return 1;
  }
  auto p = (*detector)->probability(std::vector<float>(512, 0.0f));
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().c_str());
    return 1;
  }
  std::printf("%s %s %.2f\n", (*model)->runtime().version().c_str(),
              (*model)->runtime().library_path().c_str(), *p);
  return 0;
}
