/*
 * Carries a recording from an exclusively created partial file to its final name. Each write goes
 * to the file first, then to the speech tracker, the retained samples and the live channel, so the
 * later receivers get only what the writer accepted. Until publication renames the file, the
 * PendingWav that owns it deletes it on destruction, which is how early returns and cancelled
 * recordings clean up.
 */
#include "dictation/audio/recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "util/os_error.h"

namespace kelo::dictation {

// A stale partial file of an earlier run (its process gone) is removed once; removing a planted
// link removes the link only.
int open_new_partial_file(const std::filesystem::path& path) {
  // O_EXCL makes the open fail on an existing name, links included, and O_CLOEXEC keeps the
  // descriptor from programs this process executes.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  // Only an existing name is retried, and only once: if the name is taken again in between, the
  // second open fails with EEXIST. When unlink fails, errno holds its reason.
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), kFlags, 0600);
  return fd;
}

PendingWav::PendingWav(std::filesystem::path final_path, std::filesystem::path partial_path,
                       Pcm16WavWriter writer)
    : final_path_(std::move(final_path)),
      partial_path_(std::move(partial_path)),
      writer_(std::move(writer)) {}

// Exactly one object may own the partial file, so ownership is taken from the source and its
// destructor then leaves the file alone.
PendingWav::PendingWav(PendingWav&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      partial_path_(std::move(other.partial_path_)),
      writer_(std::move(other.writer_)),
      speech_(std::move(other.speech_)),
      samples_written_(other.samples_written_),
      published_(other.published_),
      owns_file_(std::exchange(other.owns_file_, false)) {
  // A moved-from optional still counts as filled, so both are emptied explicitly.
  other.writer_.reset();
  other.speech_.reset();
}

// Discards an unpublished recording; the writer is finished with before the name is removed.
PendingWav::~PendingWav() {
  if (!owns_file_ || published_) return;
  if (writer_) {
    (void)writer_->finalize();
    writer_.reset();
  }
  ::unlink(partial_path_.c_str());
}

util::Result<PendingWav> create_pending_wav(const std::filesystem::path& final_path,
                                            const vad::DetectorFactory& speech_detector) {
  auto folder = create_output_folder(final_path);
  if (!folder) return util::fail(folder.error());
  // Appended to the whole name, as in "a.wav.partial". The file stays in the same folder, so
  // publishing is a plain rename there.
  std::filesystem::path partial_path = final_path;
  partial_path += ".partial";
  const int fd = open_new_partial_file(partial_path);
  if (fd < 0) return util::fail("Failed to create pending WAV file: " + util::last_os_error_text());
  auto writer = Pcm16WavWriter::start(fd, kRecordingWriteBuffer);
  // No PendingWav exists yet to clean up, so the partial file is removed by hand.
  if (!writer) {
    ::unlink(partial_path.c_str());
    return util::fail("Failed to create WAV writer: " + writer.error());
  }
  PendingWav wav(final_path, std::move(partial_path), std::move(*writer));
  // May be empty; the recording then goes on without speech detection.
  wav.speech_ = RecordingSpeechTracker::start(speech_detector);
  return wav;
}

util::Status write_processed_samples(std::vector<float> samples, RecorderShared& shared,
                                     LiveSampleSender* live, PendingWav& wav) {
  if (samples.empty()) return {};
  if (!wav.writer_) return util::fail("Pending WAV writer is already closed");
  auto written = wav.writer_->write_samples(samples);
  if (!written) {
    wav.speech_.reset();
    return util::fail("Failed to write WAV sample: " + written.error());
  }
  if (wav.speech_) wav.speech_->push(samples);
  const std::uint64_t count = samples.size();
  // Saturating addition: at 5 below the maximum, a chunk of 9 adds only 5 instead of wrapping
  // round to a small count.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - wav.samples_written_;
  wav.samples_written_ += count < room ? count : room;
  {
    // Locked only for the copy, not during file output. A poisoned lock is reported although the
    // samples are already in the file.
    auto data = shared.data.lock();
    if (data.was_poisoned()) return util::fail("Audio sample buffer is unavailable");
    if (data->retain_samples) {
      data->retained_samples.insert(data->retained_samples.end(), samples.begin(), samples.end());
    }
  }
  // Moved away last, because the steps above still read the samples.
  if (live != nullptr) live->offer(std::move(samples));
  return {};
}

util::Status flush_pending_wav(PendingWav& wav) {
  if (!wav.writer_) return util::fail("Pending WAV writer is already closed");
  if (auto flushed = wav.writer_->flush(); !flushed) {
    // After a failed flush the file may not match what the tracker judged.
    wav.speech_.reset();
    return util::fail("Failed to write WAV sample: " + flushed.error());
  }
  return {};
}

// Taken by value, so each early return destroys the object and with it the partial file.
util::Status publish_recorded_wav(PendingWav wav) {
  if (wav.samples_written_ == 0) return util::fail("No audio samples were recorded");
  if (!wav.writer_) return util::fail("Pending WAV writer is already closed");
  auto finalized = wav.writer_->finalize();
  wav.writer_.reset();
  if (!finalized) return util::fail("Failed to finalize WAV file: " + finalized.error());
  // rename() replaces a file left at the final path by an earlier recording in one step.
  if (std::rename(wav.partial_path_.c_str(), wav.final_path_.c_str()) != 0) {
    return util::fail("Failed to publish finalized WAV file: " + util::last_os_error_text());
  }
  wav.published_ = true;
  // Remembered only after the rename, so the registry gets no entry for a recording that failed to
  // publish.
  if (wav.speech_) {
    auto speech = wav.speech_->finish();
    wav.speech_.reset();
    if (speech) remember_recorded_speech(wav.final_path_, std::move(*speech));
  }
  return {};
}

}  // namespace kelo::dictation
