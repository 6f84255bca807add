/*
 * Checks how float samples become a 16-bit mono WAV file at 16 kHz, and where that file may live.
 * A recording is created under a partial name, fed in chunks that can also go to a snapshot buffer
 * and a live channel, and then moved into the publishing call, which gives it its final name.
 * Dropping it before that removes the partial file. Further tests cover the preview writer, the
 * private recordings folder and the loss counting of the live channel. File contents are compared
 * with whole WAV files built by the test support code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "dictation/audio/live_sample_channel.h"
#include "dictation/audio/recording_file.h"
#include "dictation/audio/recording_folder.h"
#include "dictation/audio/wav_writer.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::string expected_wav(const std::vector<std::int16_t>& samples) {
  return testing::pcm16_wav(samples.size(), 16000, 1, [&](std::size_t i) { return samples[i]; });
}

TEST(WavFormat, ConvertsFloatsTo16BitAsTheTableSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int16_t out;
  };
  // Positive values scale by 32767 and lose the fraction: 0.5 gives 16383.5, stored as 16383.
  // Negative ones scale by 32768, so -0.5 gives -16384 and -1 reaches the lowest value. Finite
  // values outside the range are clamped, while NaN and infinity become 0.
  const Case cases[] = {{-1.0f, -32768}, {0.0f, 0},
                        {0.5f, 16383},   {1.0f, 32767},
                        {2.0f, 32767},   {-2.0f, -32768},
                        {nan, 0},        {1.0f / 32768, 0},
                        {-0.5f, -16384}, {std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
  EXPECT_EQ(pcm16_wav_header(0), testing::pcm16_wav(0));
  EXPECT_EQ(pcm16_wav_header(0).size(), kWavHeaderBytes);
}

// The gate writes a kept sample back without the float round trip: every 16-bit value must come
// out as the recording's own conversion of v / 32768 would give it.
TEST(WavFormat, TheIntegerRoundTripMatchesTheFloatConversionForEveryValue) {
  // The counter is an int because a 16-bit one could not go past 32767 to end the loop. As an
  // example, 16384 is 0.5 as a float and comes back as 16383.
  for (int v = -32768; v <= 32767; ++v) {
    const auto sample = static_cast<std::int16_t>(v);
    ASSERT_EQ(pcm16_round_trip(sample), float_to_pcm16(static_cast<float>(v) / 32768.0f)) << v;
  }
}

TEST(PendingWav, PublishesUnderTheFinalNameOnlyWhenComplete) {
  TempDir dir;
  // The folder does not exist yet, so creating the recording has to make it too, open to its owner
  // only.
  const fs::path final_path = dir / "nested/rec.wav";
  const fs::path partial_path = dir / "nested/rec.wav.partial";
  auto wav = create_pending_wav(final_path);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->partial_path(), partial_path);
  EXPECT_TRUE(fs::is_regular_file(partial_path));
  EXPECT_EQ(testing::file_mode(partial_path), 0600u);
  EXPECT_EQ(testing::file_mode(dir / "nested"), 0700u);
  EXPECT_FALSE(fs::exists(final_path));

  RecorderShared shared(/*retain=*/true);
  auto [sender, receiver] = new_live_sample_channel(4);
  // The third value is out of range on purpose: the snapshot must keep 1.2, while the file gets
  // the clamped 32767.
  ASSERT_TRUE(write_processed_samples({0.5f, -1.0f, 1.2f}, shared, &sender, *wav).ok());
  ASSERT_TRUE(write_processed_samples({}, shared, &sender, *wav).ok());  // nothing offered
  ASSERT_TRUE(write_processed_samples({0.25f}, shared, &sender, *wav).ok());
  EXPECT_EQ(wav->samples_written(), 4u);
  // Snapshots keep the floats themselves; the file holds them clamped.
  EXPECT_EQ(shared.data.lock()->retained_samples, (std::vector<float>{0.5f, -1.0f, 1.2f, 0.25f}));
  // Three writes but two chunks, because the empty one sends nothing to the channel. The first
  // chunk still holds its three samples together.
  EXPECT_EQ(sender.queued_chunks(), 2u);
  EXPECT_EQ(receiver.try_recv().value->size(), 3u);

  // A file is put at the final name just before publishing, which has to replace it whole. In the
  // result 0.25 * 32767 = 8191.75 is stored as 8191.
  testing::write_file(final_path, "an earlier recording");
  ASSERT_TRUE(publish_recorded_wav(std::move(*wav)).ok());
  EXPECT_FALSE(fs::exists(partial_path));
  EXPECT_EQ(read_file(final_path), expected_wav({16383, -32768, 32767, 8191}));
}

TEST(PendingWav, DiscardingLeavesNoFileAndAnEarlierRecordingUntouched) {
  TempDir dir;
  const fs::path final_path = dir / "rec.wav";
  testing::write_file(final_path, "an earlier recording");
  {
    // The inner scope ends without publishing, and the destruction of this object is what removes
    // the partial file.
    auto wav = create_pending_wav(final_path);
    ASSERT_TRUE(wav.ok());
    // Without retaining, the samples go to the file only and the snapshot buffer stays empty. The
    // null sender means that no live channel is attached.
    RecorderShared shared(false);
    ASSERT_TRUE(write_processed_samples({0.1f, 0.2f}, shared, nullptr, *wav).ok());
    EXPECT_TRUE(shared.data.lock()->retained_samples.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "rec.wav.partial"));
  EXPECT_EQ(read_file(final_path), "an earlier recording");
}

TEST(PendingWav, PublishingNothingFailsAndLeavesNoFile) {
  TempDir dir;
  auto wav = create_pending_wav(dir / "rec.wav");
  ASSERT_TRUE(wav.ok());
  // No sample was written, so publishing refuses, and neither the partial nor the final name may
  // remain.
  auto published = publish_recorded_wav(std::move(*wav));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(), "No audio samples were recorded");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PendingWav, NeverFollowsALinkPlantedAtThePartialName) {
  TempDir dir;
  const fs::path victim = dir / "victim.txt";
  testing::write_file(victim, "keep me");
  // Opening the partial name through this link would overwrite victim.txt. The link itself has to
  // give way to a regular file.
  fs::create_symlink(victim, dir / "rec.wav.partial");
  auto wav = create_pending_wav(dir / "rec.wav");
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_FALSE(fs::is_symlink(dir / "rec.wav.partial"));
  RecorderShared shared(false);
  ASSERT_TRUE(write_processed_samples({0.5f}, shared, nullptr, *wav).ok());
  ASSERT_TRUE(publish_recorded_wav(std::move(*wav)).ok());
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(dir / "rec.wav"), expected_wav({16383}));
}

TEST(PendingWav, FailuresNameTheirStep) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // A folder with something in it sits at the partial name, so no file can be created there. The
  // next line does the same to a final name, which only fails at publishing, since a file cannot
  // be renamed over a folder.
  fs::create_directories(dir / "busy.wav.partial/inside");
  fs::create_directories(dir / "taken.wav/inside");
  struct Case {
    fs::path path;
    std::string error_prefix;
  };
  const Case cases[] = {
      {dir / "file/rec.wav", "Failed to create output directory: "},
      {dir / "busy.wav", "Failed to create pending WAV file: "},
  };
  for (const auto& c : cases) {
    auto wav = create_pending_wav(c.path);
    ASSERT_FALSE(wav.ok()) << c.path;
    EXPECT_EQ(wav.error().rfind(c.error_prefix, 0), 0u) << wav.error();
  }

  // The final name is a folder that cannot be replaced: the partial file goes too.
  auto wav = create_pending_wav(dir / "taken.wav");
  ASSERT_TRUE(wav.ok());
  RecorderShared shared(false);
  ASSERT_TRUE(write_processed_samples({0.5f}, shared, nullptr, *wav).ok());
  auto published = publish_recorded_wav(std::move(*wav));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().rfind("Failed to publish finalized WAV file: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "taken.wav.partial"));

  // A status lock left poisoned by a failed holder: the chunk is written, then refused.
  auto second = create_pending_wav(dir / "second.wav");
  ASSERT_TRUE(second.ok());
  // The samples and the status are separate steps: the file write comes first, and the poisoned
  // lock then makes the call report an error.
  shared.data.mark_poisoned();
  auto written = write_processed_samples({0.5f}, shared, nullptr, *second);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Audio sample buffer is unavailable");
}

TEST(PreviewWav, WritesSixteenKilohertzMonoSampleForSampleAndConvertsOtherFormats) {
  TempDir dir;
  const fs::path path = dir / "previews/preview.wav";
  // The input already has the target rate and a single channel, so every sample must come through
  // unresampled and only be converted to 16 bits.
  ASSERT_TRUE(write_preview_wav(std::vector<float>{0.5f, -0.5f, 0.0f}, 1, 16000, path).ok());
  EXPECT_EQ(read_file(path), expected_wav({16383, -16384, 0}));
  EXPECT_EQ(testing::file_mode(path), 0600u);

  // 48 kHz stereo: a third as many frames, replacing the file.
  ASSERT_TRUE(write_preview_wav(std::vector<float>(4800 * 2, 0.0f), 2, 48000, path).ok());
  EXPECT_EQ(read_file(path).size(), kWavHeaderBytes + 1600 * 2);

  struct Case {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
    std::string error;
  };
  // One sample on two channels is not a whole frame, so it counts as no audio at all. Zero
  // channels get an error of their own.
  const Case cases[] = {{{}, 1, 16000, "No audio samples were recorded"},
                        {{0.1f}, 2, 16000, "No audio samples were recorded"},
                        {{0.1f}, 0, 16000, "Audio input reported zero channels"}};
  for (const auto& c : cases) {
    auto written = write_preview_wav(c.samples, c.channels, c.rate, dir / "other.wav");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
  }
  // The link's target does not exist, and creating a file through the link would bring it into
  // being. Here the link is refused, where the partial name of a recording replaces it.
  fs::create_symlink(dir / "victim", dir / "link.wav");
  auto linked = write_preview_wav(std::vector<float>{0.1f}, 1, 16000, dir / "link.wav");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().rfind("Failed to create WAV writer: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

class RecordingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so the values are saved before a test changes
    // them. Variables that were not set are not recorded.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
  }
  void TearDown() override {
    // Clear all three before restoring: a variable that was unset at the start has no saved value
    // and would otherwise keep the one from the test.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RecordingFolder, IsAPrivateFolderUnderTheRuntimeFolderElseTheCache) {
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  // Only the runtime folder exists beforehand. The cache folder used in the second step has to be
  // created along with everything below it.
  fs::create_directories(dir_ / "run");
  auto folder = private_recording_dir();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, dir_ / "run/com.kelo.app/recordings");
  EXPECT_EQ(testing::file_mode(*folder), 0700u);
  // The app's own folder in between must be as private as the recordings folder inside it.
  EXPECT_EQ(testing::file_mode(dir_ / "run/com.kelo.app"), 0700u);

  ::unsetenv("XDG_RUNTIME_DIR");
  folder = private_recording_dir();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, dir_ / "cache/com.kelo.app/recordings");

  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  // With the runtime, cache and home variables all gone there is no place left to derive, and the
  // call fails instead of picking a shared one.
  folder = private_recording_dir();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Could not find a private folder for recordings");
}

TEST_F(RecordingFolder, TightensItsOwnFolderAndRefusesLinksAndOpenParents) {
  const fs::path loose = dir_ / "a/recordings";
  fs::create_directories(loose);
  ::chmod(loose.c_str(), 0755);
  // An existing folder that others could read is not refused; its mode is brought down to 0700.
  ASSERT_TRUE(ensure_private_folder(loose).ok());
  EXPECT_EQ(testing::file_mode(loose), 0700u);

  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "b");
  // The target is an ordinary folder of the same owner, so it is the link alone that causes the
  // refusal.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "b/recordings");
  auto linked = ensure_private_folder(dir_ / "b/recordings");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "The recordings folder " + (dir_ / "b/recordings").string() +
                                " is not private: it is a link");

  fs::create_directories(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 01777);
  // The parent has the sticky bit, as a shared temporary folder does, but it is writable by
  // everyone, and that is enough to refuse it.
  auto open_parent = ensure_private_folder(dir_ / "shared/recordings");
  ASSERT_FALSE(open_parent.ok());
  EXPECT_NE(open_parent.error().find("others may write into its parent folder"), std::string::npos);
}

TEST(LiveSampleChannel, CountsWhatAFullOrAbandonedChannelLoses) {
  {
    auto [sender, receiver] = new_live_sample_channel(kLiveSampleChannelCapacity);
    // Offering never waits for room: of 300 chunks 256 fit and 300 - 256 = 44 are counted as
    // dropped.
    for (int i = 0; i < 300; ++i) sender.offer({0.1f});
    EXPECT_EQ(receiver.queued_chunks(), 256u);
    EXPECT_EQ(receiver.dropped_chunks(), 44u);
    EXPECT_EQ(receiver.capacity(), 256u);
    ASSERT_TRUE(receiver.try_recv().ok());
    EXPECT_EQ(receiver.queued_chunks(), 255u);
    // Losses from before the channel can be added to the same counter, giving 44 + 3 = 47.
    // Receiving a chunk frees a place but does not lower that count.
    sender.add_dropped(3);
    EXPECT_EQ(receiver.dropped_chunks(), 47u);
  }
  {
    // A capacity of 0 is raised to 1, so the first chunk is held and the second is the one
    // dropped.
    auto [sender, receiver] = new_live_sample_channel(0);
    EXPECT_EQ(receiver.capacity(), 1u);
    sender.offer({0.1f});
    sender.offer({0.2f});
    EXPECT_EQ(sender.dropped_chunks(), 1u);
    { auto gone = std::move(receiver); }
    sender.offer({0.3f});
    EXPECT_EQ(sender.dropped_chunks(), 1u);  // a gone consumer is not counted as a loss
    EXPECT_EQ(sender.queued_chunks(), 1u);   // back where it was before the offer
  }
  {
    // The consumer gets what was queued, then learns the channel closed.
    auto channel = new_live_sample_channel(8);
    // The receiver is moved out first so that it outlives the sender, which closes the channel
    // when the inner scope ends.
    auto receiver = std::move(channel.second);
    {
      auto sender = std::move(channel.first);
      sender.offer({0.1f, 0.2f});
    }
    auto chunk = receiver.recv_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(*chunk.value, (std::vector<float>{0.1f, 0.2f}));
    // Closed, and not a timeout: the receiver can tell that nothing more will come, but only after
    // the queued chunk was handed over.
    EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(10)).status, util::RecvStatus::Closed);
    EXPECT_EQ(receiver.queued_chunks(), 0u);
  }
}

}  // namespace
}  // namespace kelo::dictation
