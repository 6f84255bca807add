/*
 * Holds the built-in model table and maps the accepted spellings of a model name to one entry.
 * Names are first brought to the file-name form, which serves both the table lookup and the path
 * on disk, so the two cannot disagree. The entry's size then decides whether a file counts as
 * complete, without reading its content.
 */
#include "engines/whisper/whisper_models.h"

#include <array>
#include <system_error>

namespace kelo::engines {

namespace {

// Download locations are fixed to one revision of the whisper.cpp model repository.
constexpr std::string_view kModelRepository = "https://huggingface.co/ggerganov/whisper.cpp";
constexpr std::string_view kModelRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";

WhisperModelSpec pinned(std::string_view id, std::string_view sha256, std::uint64_t size) {
  std::string file = "ggml-" + std::string(id) + ".bin";
  // The address is put together before `file` is moved into the spec below. For "tiny" the file is
  // "ggml-tiny.bin", and the address ends in that name.
  std::string url =
      std::string(kModelRepository) + "/resolve/" + std::string(kModelRevision) + "/" + file;
  return WhisperModelSpec{std::move(file), std::move(url), std::string(sha256), size};
}

const std::array<WhisperModelSpec, 6>& built_in() {
  // The table is static because whisper_model_table hands out a span into it. Sizes are exact byte
  // counts, compared for equality, so a new model file needs its size and its hash changed
  // together.
  static const std::array<WhisperModelSpec, 6> table = {
      pinned("tiny", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
             77691713ULL),
      pinned("base", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
             147951465ULL),
      pinned("small", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
             487601967ULL),
      pinned("medium", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208",
             1533763059ULL),
      pinned("large-v3-turbo", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
             1624555275ULL),
      pinned("large-v3-turbo-q5_0",
             "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195ULL),
  };
  return table;
}

}  // namespace

WhisperModelTable whisper_model_table() { return built_in(); }

// "tiny", "tiny.bin" and "ggml-tiny.bin" all become "ggml-tiny.bin". One prefix and one suffix are
// removed at most, so "ggml-ggml-tiny" keeps its second prefix and matches no built-in entry.
std::string whisper_model_file_name(std::string_view name) {
  constexpr std::string_view prefix = "ggml-";
  constexpr std::string_view suffix = ".bin";
  if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) {
    name.remove_prefix(prefix.size());
  }
  // The length test must come first: for a shorter name the subtraction would wrap around and
  // substr would throw.
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  return std::string(prefix) + std::string(name) + std::string(suffix);
}

util::Result<WhisperModelSpec> lookup_whisper_model(std::string_view name,
                                                    WhisperModelTable table) {
  const std::string file = whisper_model_file_name(name);
  for (const auto& spec : table) {
    // Returns a copy, so the result does not depend on how long the caller's table lives.
    if (spec.file_name == file) return spec;
  }
  return util::fail("Unsupported Whisper model '" + std::string(name) +
                    "'. Select a model from Kelo settings.");
}

util::Result<std::string> resolve_whisper_model_file(std::string_view name,
                                                     WhisperModelTable table) {
  auto spec = lookup_whisper_model(name, table);
  if (!spec) return util::fail(spec.error());
  return spec->file_name;
}

std::filesystem::path models_dir(const std::filesystem::path& local_data_dir) {
  return local_data_dir / "models";
}

bool is_model_file_complete(const std::filesystem::path& path, std::uint64_t size_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  // A file that is too long is refused just like one cut short. A size that cannot be read counts
  // as incomplete.
  return !ec && size == size_bytes;
}

}  // namespace kelo::engines
