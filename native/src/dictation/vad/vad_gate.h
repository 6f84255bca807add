// The gate of a finished recording: a recording without speech is reported so nothing is
// transcribed, and one with speech is cut down to it (with a margin either side). The trimmed
// recording is written beside the original and renamed over it only once complete, so a failed
// rewrite leaves the original, untrimmed recording in place to be transcribed. A recording that the
// recorder judged while capturing it (recording_speech.h) is not judged again: its detection is
// used when it covers the very file, which gives the same decision and the same trimmed file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "dictation/vad/speech_chunks.h"
#include "util/result.h"

namespace kelo::dictation {

struct VadGateOptions {
  SpeechChunkOptions chunks;
  // Tests: called before each step of the rewrite ("create", "write", "finalize", "replace"); an
  // error it returns fails that step as the system would.
  std::function<util::Status(std::string_view step)> fault;
  // Off: the file is judged whole even when the recorder left its detection. The recorder judges
  // with the built-in model; a caller gating with another detector turns this off.
  bool use_recorded_speech = true;
};

// Runs on the blocking pool. True: the file at `path` is the one to transcribe (it holds speech,
// or the detector was unavailable, which "Kelo Dev Log ERROR: Failed to build VAD in
// gate_and_trim_wav_file" says on standard error). False: no speech; the file is untouched.
// Errors, the file untouched: "Failed to open WAV file for VAD gate: {e}", "Unsupported WAV
// format for VAD gate: channels={channels}, sample_rate={sample_rate}", "Failed to read WAV
// samples for VAD gate: {e}". A failed rewrite is logged (WARN "VAD", "VAD trimming failed or
// skipped: {e}", with the log context) and still answers true.
util::Result<bool> gate_and_trim_wav_file(const std::filesystem::path& path,
                                          std::string_view log_context,
                                          const VadGateOptions& options = {});

}  // namespace kelo::dictation
