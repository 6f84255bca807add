/*
 * Finds and loads the ONNX Runtime shared library at run time and gets its C API table from it.
 * Candidates are tried in order and the first that opens is used, even if a later check then
 * rejects it. Failed attempts are gathered into one message.
 */
#include "vad/onnx_runtime.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <system_error>

namespace kelo::vad {

namespace fs = std::filesystem;

std::vector<std::string> default_onnx_runtime_candidates() {
  std::vector<std::string> candidates;
  std::error_code ec;
  // The library beside the program comes first. If the link cannot be read, only the bare name
  // remains, which the dynamic loader looks up in its own search path.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    candidates.push_back((self.parent_path() / kOnnxRuntimeLibrary).string());
  }
  candidates.emplace_back(kOnnxRuntimeLibrary);
  return candidates;
}

namespace {

// The file a loaded symbol came from, else what was asked for.
fs::path resolved_path(void* symbol, const std::string& requested) {
  Dl_info info{};
  // dladdr returns 0 on failure, unlike most calls of its kind.
  if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(info.dli_fname, ec);
    return ec ? fs::path(info.dli_fname) : path;
  }
  return requested;
}

}  // namespace

util::Result<std::shared_ptr<const OnnxRuntime>> OnnxRuntime::load(
    const std::vector<std::string>& candidates) {
  std::string errors;
  void* handle = nullptr;
  std::string opened;
  for (const std::string& candidate : candidates) {
    // A path that is not there is no error worth reporting beside the name search.
    if (candidate.find('/') != std::string::npos && !fs::exists(candidate)) continue;
    // RTLD_NOW resolves the library's functions here, so a missing one fails the load and not a
    // later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded afterwards.
    handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      opened = candidate;
      break;
    }
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    if (!errors.empty()) errors += "; ";
    errors += why != nullptr ? why : candidate + ": unknown loader error";
  }
  if (handle == nullptr) {
    // Still empty when each candidate was a path that does not exist, or when there were none.
    if (errors.empty()) errors = std::string(kOnnxRuntimeLibrary) + " was not found";
    return util::fail("Failed to load ONNX Runtime: " + errors);
  }
  using GetApiBase = const OrtApiBase* (*)();
  void* symbol = dlsym(handle, "OrtGetApiBase");
  const fs::path path = resolved_path(symbol, opened);
  if (symbol == nullptr) {
    return util::fail("Failed to load ONNX Runtime from " + path.string() +
                      ": it has no OrtGetApiBase");
  }
  const OrtApiBase* base = reinterpret_cast<GetApiBase>(symbol)();
  const char* version = base != nullptr ? base->GetVersionString() : nullptr;
  // Null when the library does not support the API version this program was compiled against, as
  // with an older runtime.
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    return util::fail("ONNX Runtime " + std::string(version != nullptr ? version : "?") + " at " +
                      path.string() + " does not offer API version " +
                      std::to_string(ORT_API_VERSION));
  }
  // Never closed: see the destructor's note in the header.
  return std::shared_ptr<const OnnxRuntime>(
      new OnnxRuntime(api, version != nullptr ? version : "", path));
}

std::string OnnxRuntime::take_error(OrtStatus* status) const {
  if (status == nullptr) return {};
  // The message belongs to the status, so it is copied before the release. Null means success and
  // gives an empty text; a failure always gives a non-empty one.
  const char* message = api_->GetErrorMessage(status);
  std::string text =
      message != nullptr && *message != '\0' ? message : "unknown ONNX Runtime error";
  api_->ReleaseStatus(status);
  return text;
}

}  // namespace kelo::vad
