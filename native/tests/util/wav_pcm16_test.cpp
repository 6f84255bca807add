#include "util/wav_pcm16.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/memory_cap.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace {
namespace fs = std::filesystem;
using kelo::util::WavPcm16Reader;
using kelo::util::WavSampleFormat;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit file with its format tag, or its bits, replaced (bytes 20-21 and 34-35 of the header).
std::string with_format(std::string wav, std::uint16_t tag, std::uint16_t bits) {
  wav[20] = static_cast<char>(tag & 0xFF);
  wav[21] = static_cast<char>(tag >> 8);
  wav[34] = static_cast<char>(bits & 0xFF);
  wav[35] = static_cast<char>(bits >> 8);
  return wav;
}

TEST(WavPcm16, ReadsFormatAndSamplesInPieces) {
  kelo::testing::TempDir dir;
  const fs::path path = dir / "a.wav";
  kelo::testing::write_pcm16_wav(path, 5, 16000, 1, [](std::size_t i) {
    const std::int16_t values[] = {-32768, 32767, 0, 1, -1};
    return values[i];
  });
  auto reader = WavPcm16Reader::open(path);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_TRUE(reader->is_pcm16());
  EXPECT_EQ(reader->format().channels, 1);
  EXPECT_EQ(reader->format().sample_rate, 16000u);
  EXPECT_EQ(reader->frames(), 5u);
  std::int16_t out[3];
  EXPECT_EQ(*reader->read(out), 3u);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(*reader->read(out), 2u);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(*reader->read(out), 0u);

  auto whole = kelo::util::read_wav_pcm16(path);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->samples, (std::vector<std::int16_t>{-32768, 32767, 0, 1, -1}));
}

TEST(WavPcm16, ReportsOtherFormatsAndRefusesBrokenFiles) {
  kelo::testing::TempDir dir;
  const std::string mono = kelo::testing::pcm16_wav(4);
  write_bytes(dir / "stereo.wav", kelo::testing::pcm16_wav(4, 44100, 2));
  auto stereo = WavPcm16Reader::open(dir / "stereo.wav");
  ASSERT_TRUE(stereo.ok());
  EXPECT_EQ(stereo->format().channels, 2);
  EXPECT_EQ(stereo->format().sample_rate, 44100u);
  EXPECT_EQ(stereo->frames(), 4u);

  write_bytes(dir / "float.wav", with_format(mono, 3, 32));
  auto floats = WavPcm16Reader::open(dir / "float.wav");
  ASSERT_TRUE(floats.ok()) << floats.error();
  EXPECT_EQ(floats->format().sample_format, WavSampleFormat::Float);
  EXPECT_EQ(floats->format().bits_per_sample, 32);
  EXPECT_FALSE(floats->is_pcm16());
  EXPECT_EQ(kelo::util::read_wav_pcm16(dir / "float.wav").error(),
            "unsupported sample format: Float/32-bit");

  std::string cut = mono;
  cut.resize(cut.size() - 2);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"text", "hello, not a wave file", "not a RIFF/WAVE file"},
      {"short", "RIF", "the file ends inside its RIFF header"},
      {"alaw", with_format(mono, 6, 8), "unsupported format tag 6"},
      {"truncated", cut, "truncated data chunk: the header declares 8 bytes, the file holds 6"},
      {"no-data", mono.substr(0, 36), "no data chunk"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    auto opened = WavPcm16Reader::open(dir / c.name);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  EXPECT_EQ(WavPcm16Reader::open(dir / "missing.wav").error(),
            "No such file or directory (os error 2)");
}

// Chunk sizes come from the file: a header that claims more than the file holds is refused before
// anything of that size is allocated.
TEST(WavPcm16, DeclaredChunkSizesAreBoundedByTheFile) {
  kelo::testing::TempDir dir;
  const std::string mono = kelo::testing::pcm16_wav(4);
  auto le32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // 32 bytes: a "fmt " chunk that claims almost 4 GiB.
  const std::string huge_fmt =
      "RIFF" + le32(24) + "WAVE" + "fmt " + le32(0xFFFFFFF0U) + mono.substr(20, 12);
  ASSERT_EQ(huge_fmt.size(), 32u);
  // The 18-byte "fmt " chunk many writers use (with its extra-size field): fields past the basic
  // ones are skipped, the data chunk is found after them.
  const std::string fmt18 = "RIFF" + le32(38 + 8) + "WAVE" + "fmt " + le32(18) +
                            mono.substr(20, 16) + std::string(2, '\0') + mono.substr(36);
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;  // the error, or "frames=N" for a file that opens
  } cases[] = {
      {"huge-fmt", huge_fmt, "the file ends inside its fmt chunk"},
      // A chunk that needs one byte more than the file holds, and one that just fits.
      {"one-short", huge_fmt.substr(0, 16) + le32(100) + mono.substr(20, 16) + std::string(83, 'x'),
       "the file ends inside its fmt chunk"},
      {"just-fits", huge_fmt.substr(0, 16) + le32(100) + mono.substr(20, 16) + std::string(84, 'x'),
       "no data chunk"},
      {"fmt18", fmt18, "frames=4"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    const fs::path path = dir / c.name;
    const std::string outcome =
        kelo::testing::run_with_memory_growth_limit(std::size_t{64} << 20, [&] {
          auto opened = WavPcm16Reader::open(path);
          return opened ? "frames=" + std::to_string(opened->frames()) : opened.error();
        });
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(WavPcm16, AFileThatShrinksAfterOpenEndsEarlyWithoutAnError) {
  kelo::testing::TempDir dir;
  const fs::path path = dir / "shrinks.wav";
  kelo::testing::write_pcm16_wav(path, 100000);
  auto reader = WavPcm16Reader::open(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(::truncate(path.c_str(), 44 + 200), 0);
  // What the stream had buffered before the cut may still come; the rest does not.
  std::vector<std::int16_t> out(16384);
  std::size_t total = 0;
  for (;;) {
    auto got = reader->read(out);
    ASSERT_TRUE(got.ok()) << got.error();
    if (*got == 0) break;
    total += *got;
  }
  EXPECT_LT(total, 100000u);
  EXPECT_EQ(*reader->read(out), 0u);
}

}  // namespace
