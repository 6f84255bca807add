/*
 * Checks how a Whisper model name becomes a file name, a table row and a finished file on disk.
 * The same spellings run through normalisation, row lookup and file resolution, so the three must
 * agree on which names exist. The lookup reads the built-in table unless a test passes its own.
 * Completeness is a separate question, put to real files in a temporary folder with an expected
 * size.
 */
#include "engines/whisper/whisper_models.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

using namespace kelo;

TEST(WhisperModels, TableHasTheSixPinnedModels) {
  // Rows are compared by index, so the order of the table counts as well as its contents.
  const std::pair<std::string, std::uint64_t> expected[] = {
      {"ggml-tiny.bin", 77691713ULL},
      {"ggml-base.bin", 147951465ULL},
      {"ggml-small.bin", 487601967ULL},
      {"ggml-medium.bin", 1533763059ULL},
      {"ggml-large-v3-turbo.bin", 1624555275ULL},
      {"ggml-large-v3-turbo-q5_0.bin", 574041195ULL},
  };
  const auto table = engines::whisper_model_table();
  // The loop indexes `expected` with the table's own size, so a seventh row would read past the
  // array if this did not stop the test.
  ASSERT_EQ(table.size(), 6u);
  std::string revision;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].file_name, expected[i].first);
    EXPECT_EQ(table[i].size_bytes, expected[i].second);
    EXPECT_EQ(table[i].sha256.size(), 64u);
    EXPECT_EQ(table[i].sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string tail = "/" + table[i].file_name;
    // Keeps the subtraction in the next check from wrapping below zero on a short URL.
    ASSERT_GT(table[i].url.size(), tail.size() + 41);
    EXPECT_EQ(table[i].url.substr(table[i].url.size() - tail.size()), tail);
    const auto resolve = table[i].url.find("/resolve/");
    ASSERT_NE(resolve, std::string::npos);
    // "/resolve/" is 9 characters long, so the 40 hex digits of the revision begin 9 past its
    // start.
    const std::string this_revision = table[i].url.substr(resolve + 9, 40);
    EXPECT_EQ(this_revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (revision.empty()) revision = this_revision;
    EXPECT_EQ(this_revision, revision) << "one revision for all six files";
  }
}

TEST(WhisperModels, NameNormalisationAndLookup) {
  struct Case {
    std::string name;
    std::string file_name;
    bool known;
  } cases[] = {
      {"base", "ggml-base.bin", true},
      {"ggml-base", "ggml-base.bin", true},
      {"base.bin", "ggml-base.bin", true},
      {"ggml-base.bin", "ggml-base.bin", true},
      {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", true},
      {"large-v3-turbo", "ggml-large-v3-turbo.bin", true},
      {"Base", "ggml-Base.bin", false},
      {"GGML-base", "ggml-GGML-base.bin", false},
      {" base", "ggml- base.bin", false},
      {"ggml-ggml-base.bin", "ggml-ggml-base.bin", false},
      {"base.bin.bin", "ggml-base.bin.bin", false},
      {"ggml-", "ggml-.bin", false},
      {".bin", "ggml-.bin", false},
      {"", "ggml-.bin", false},
      {"parakeet-v3", "ggml-parakeet-v3.bin", false},
  };
  // The prefix and the suffix are each added when absent, with case respected: "base.bin" gains
  // just "ggml-", while "GGML-base" gains both and becomes "ggml-GGML-base.bin", which no row has.
  for (const auto& c : cases) {
    EXPECT_EQ(engines::whisper_model_file_name(c.name), c.file_name) << c.name;
    auto spec = engines::lookup_whisper_model(c.name);
    auto file = engines::resolve_whisper_model_file(c.name);
    EXPECT_EQ(spec.ok(), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(spec->file_name, c.file_name);
      EXPECT_EQ(*file, c.file_name);
    } else {
      // The message quotes the name as the caller gave it, not the normalised file name.
      const std::string message =
          "Unsupported Whisper model '" + c.name + "'. Select a model from Kelo settings.";
      EXPECT_EQ(spec.error(), message);
      EXPECT_EQ(file.error(), message);
    }
  }
}

TEST(WhisperModels, InjectedTable) {
  const engines::WhisperModelSpec table[] = {{"ggml-test.bin", "", std::string(64, 'a'), 3}};
  EXPECT_TRUE(engines::lookup_whisper_model("test", table).ok());
  // A passed table replaces the built-in one, so even "base" is unknown here.
  EXPECT_FALSE(engines::lookup_whisper_model("base", table).ok());
}

TEST(WhisperModels, PresentAndComplete) {
  kelo::testing::TempDir dir;
  const auto models = engines::models_dir(dir.path());
  EXPECT_EQ(models, dir.path() / "models");
  std::filesystem::create_directories(models / "ggml-folder.bin");
  kelo::testing::write_file(models / "exact.bin", "12345");
  kelo::testing::write_file(models / "long.bin", "123456");
  kelo::testing::write_file(models / "short.bin", "1234");
  kelo::testing::write_file(models / "other.bin", "abcde");
  std::filesystem::create_symlink(models / "exact.bin", models / "link.bin");
  std::filesystem::create_symlink(models / "missing.bin", models / "dangling.bin");
  const std::pair<std::string, bool> cases[] = {
      {"exact.bin", true},     {"other.bin", true},        {"long.bin", false},
      {"short.bin", false},    {"ggml-folder.bin", false}, {"link.bin", true},
      {"dangling.bin", false}, {"missing.bin", false},
  };
  for (const auto& [name, complete] : cases) {
    // Size decides, not content: "other.bin" passes with 5 different bytes, 4 and 6 bytes fail.
    // Links are followed to their target, and a folder or a dangling link counts as incomplete.
    EXPECT_EQ(engines::is_model_file_complete(models / name, 5), complete) << name;
  }
}
