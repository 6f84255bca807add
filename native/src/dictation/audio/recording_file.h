// The recording's WAV file. The owner thread writes it under the final name plus ".partial" and
// renames it to the final name only once it is complete, so no reader ever sees half a file under
// the final name; a recording that is cancelled or fails leaves no file behind. The partial file
// is created new and owner-only (O_EXCL, O_NOFOLLOW: a link planted at the name is never followed).
// The same write step keeps the samples for snapshots, offers them to the live channel and, when a
// detector is at hand, judges them for speech (recording_speech.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "dictation/audio/live_sample_channel.h"
#include "dictation/audio/recorder_state.h"
#include "dictation/audio/recording_speech.h"
#include "dictation/audio/wav_writer.h"
#include "util/result.h"
#include "vad/frame_detector.h"

namespace kelo::dictation {

// Owned by the owner thread. Dropping one that was not published discards the recording: the
// partial file is removed and the final path is never touched.
class PendingWav {
 public:
  PendingWav(PendingWav&& other) noexcept;
  PendingWav& operator=(PendingWav&&) = delete;
  PendingWav(const PendingWav&) = delete;
  PendingWav& operator=(const PendingWav&) = delete;
  ~PendingWav();

  const std::filesystem::path& partial_path() const noexcept { return partial_path_; }
  const std::filesystem::path& final_path() const noexcept { return final_path_; }
  std::uint64_t samples_written() const noexcept { return samples_written_; }
  bool published() const noexcept { return published_; }

 private:
  PendingWav(std::filesystem::path final_path, std::filesystem::path partial_path,
             Pcm16WavWriter writer);
  friend util::Result<PendingWav> create_pending_wav(const std::filesystem::path&,
                                                     const vad::DetectorFactory&);
  friend util::Status write_processed_samples(std::vector<float>, RecorderShared&,
                                              LiveSampleSender*, PendingWav&);
  friend util::Status publish_recorded_wav(PendingWav);
  friend util::Status flush_pending_wav(PendingWav&);

  std::filesystem::path final_path_;
  std::filesystem::path partial_path_;
  std::optional<Pcm16WavWriter> writer_;  // absent once finalized
  // Absent without a detector, and once a write failed: the file then holds what it never saw.
  std::optional<RecordingSpeechTracker> speech_;
  std::uint64_t samples_written_ = 0;  // saturates
  bool published_ = false;
  bool owns_file_ = true;  // false once moved from
};

// A fresh owner-only (0600) file for writing that nobody else can have prepared: created with
// O_EXCL and O_NOFOLLOW. The descriptor, or −1 with errno set.
int open_new_partial_file(const std::filesystem::path& path);

// `speech_detector`: judges the samples for speech as they are written (none when empty or when it
// cannot build a detector). Errors: "Failed to create output directory: {e}", "Failed to create
// pending WAV file: {e}", "Failed to create WAV writer: {e}".
util::Result<PendingWav> create_pending_wav(const std::filesystem::path& final_path,
                                            const vad::DetectorFactory& speech_detector = {});

// Writes the chunk, keeps it when the recording retains samples, offers it to the live channel.
// An empty chunk does nothing. Errors: "Pending WAV writer is already closed", "Failed to write
// WAV sample: {e}", "Audio sample buffer is unavailable".
util::Status write_processed_samples(std::vector<float> samples, RecorderShared& shared,
                                     LiveSampleSender* live, PendingWav& wav);

// Writes what the file's buffer holds now rather than at publication. Errors: "Pending WAV writer
// is already closed", "Failed to write WAV sample: {e}".
util::Status flush_pending_wav(PendingWav& wav);

// Finalizes and renames to the final path (replacing an earlier file there), and remembers the
// speech detection made while writing for the gate. On failure the partial file is removed. Errors:
// "No audio samples were recorded", "Pending WAV writer is already closed", "Failed to finalize WAV
// file: {e}", "Failed to publish finalized WAV file: {e}".
util::Status publish_recorded_wav(PendingWav wav);

}  // namespace kelo::dictation
