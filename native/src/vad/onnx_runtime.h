// ONNX Runtime, opened at run time rather than linked, so Kelo starts (with voice activity off)
// where the library is missing. The library is looked for beside the Kelo executable first (where
// an installed Kelo keeps it), then by name through the loader's own search, which in the build
// tree finds the set-up's copy through the executables' run path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

struct OrtApi;
struct OrtStatus;

namespace kelo::vad {

inline constexpr const char* kOnnxRuntimeLibrary = "libonnxruntime.so";

// The places tried in order: `<folder of the running executable>/libonnxruntime.so`, then the
// bare name.
std::vector<std::string> default_onnx_runtime_candidates();

class OnnxRuntime {
 public:
  // Opens the first candidate that loads and asks it for the C API this program was written
  // against. Errors: "Failed to load ONNX Runtime: {each candidate's loader error, '; '-joined}",
  // "Failed to load ONNX Runtime from {path}: it has no OrtGetApiBase", "ONNX Runtime {version}
  // at {path} does not offer API version {n}".
  static util::Result<std::shared_ptr<const OnnxRuntime>> load(
      const std::vector<std::string>& candidates = default_onnx_runtime_candidates());

  // The library stays loaded for the life of the process: ONNX Runtime keeps thread-local and
  // exit-time state that must not outlive its code.
  ~OnnxRuntime() = default;
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const OrtApi& api() const noexcept { return *api_; }
  const std::string& version() const noexcept { return version_; }
  // The file that was loaded, as the loader resolved it.
  const std::filesystem::path& library_path() const noexcept { return library_path_; }

  // The status's message, releasing it; empty for a null (successful) status.
  std::string take_error(OrtStatus* status) const;

 private:
  OnnxRuntime(const OrtApi* api, std::string version, std::filesystem::path library_path)
      : api_(api), version_(std::move(version)), library_path_(std::move(library_path)) {}
  const OrtApi* api_;
  std::string version_;
  std::filesystem::path library_path_;
};

}  // namespace kelo::vad
