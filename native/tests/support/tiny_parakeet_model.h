// A Parakeet-shaped model of a few KB, written at test time: the four files of a NeMo TDT
// transducer (encoder.onnx, decoder.onnx, joiner.onnx, tokens.txt) that the real sherpa-onnx
// library loads and runs like the real model. It knows one phrase: any input with sound in it
// (noise, a tone, speech) is recognised as that phrase, digital silence as nothing.
//
// How it decides: the encoder keeps every 8th feature frame (subsampling 8) and reduces it to the
// frame's mean log-mel (about -15.9 for digital silence). From the start state the joiner scores
// the phrase's first token at mean + 8 against 0 for blank, so any frame louder than -8 starts the
// phrase; each phrase token then emits the next one on the same frame (duration 0), and the last
// leads to blank with duration 4 for good. The decoder's output is a one-hot of its last token.
//
// The ONNX files are encoded by hand (protobuf wire format, opset 13), so no ONNX tooling is
// needed to make them.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelo::testing {

namespace tiny_onnx {

// Protobuf wire format: tags, varints and length-delimited fields.
class Message {
 public:
  Message& varint(int field, std::uint64_t value) {
    tag(field, 0);
    raw_varint(value);
    return *this;
  }
  Message& bytes(int field, const std::string& value) {
    tag(field, 2);
    raw_varint(value.size());
    out_ += value;
    return *this;
  }
  Message& message(int field, const Message& value) { return bytes(field, value.out_); }
  const std::string& data() const { return out_; }

 private:
  void tag(int field, int wire_type) {
    raw_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
  }
  void raw_varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
  }
  std::string out_;
};

enum ElementType : int { kFloat = 1, kInt32 = 6, kInt64 = 7 };

// A dimension is a fixed size, or a symbolic one when negative (named by `symbols`).
inline Message value_info(const std::string& name, ElementType type,
                          std::initializer_list<std::int64_t> dims) {
  static const char* const symbols[] = {"N", "T", "U", "S"};
  Message shape;
  for (std::int64_t d : dims) {
    Message dim;
    if (d >= 0) {
      dim.varint(1, static_cast<std::uint64_t>(d));
    } else {
      dim.bytes(2, symbols[-d - 1]);
    }
    shape.message(1, dim);
  }
  Message tensor;
  tensor.varint(1, type).message(2, shape);
  Message type_proto;
  type_proto.message(1, tensor);
  Message info;
  info.bytes(1, name).message(2, type_proto);
  return info;
}
constexpr std::int64_t kBatch = -1;
constexpr std::int64_t kTime = -2;
constexpr std::int64_t kTokens = -3;
constexpr std::int64_t kSubsampled = -4;

template <typename T>
Message tensor(const std::string& name, ElementType type, std::vector<std::int64_t> dims,
               const std::vector<T>& values) {
  Message t;
  for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, type).bytes(8, name);
  std::string raw(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return t.bytes(9, raw);
}

struct Attribute {
  std::string name;
  std::vector<std::int64_t> ints;  // one value: an INT attribute; several: INTS
  bool list = false;
};

inline Message node(const std::string& op, std::initializer_list<std::string> inputs,
                    std::initializer_list<std::string> outputs,
                    std::initializer_list<Attribute> attributes = {}) {
  Message n;
  for (const auto& input : inputs) n.bytes(1, input);
  for (const auto& output : outputs) n.bytes(2, output);
  n.bytes(3, op + "_" + *outputs.begin()).bytes(4, op);
  for (const auto& attribute : attributes) {
    Message a;
    a.bytes(1, attribute.name);
    if (attribute.list) {
      for (std::int64_t v : attribute.ints) a.varint(8, static_cast<std::uint64_t>(v));
      a.varint(20, 7);  // INTS
    } else {
      a.varint(3, static_cast<std::uint64_t>(attribute.ints.at(0))).varint(20, 2);  // INT
    }
    n.message(5, a);
  }
  return n;
}

struct Graph {
  std::vector<Message> nodes, initializers, inputs, outputs;
  std::vector<std::pair<std::string, std::string>> metadata;
};

inline std::string model(const std::string& name, const Graph& g) {
  Message graph;
  for (const auto& n : g.nodes) graph.message(1, n);
  graph.bytes(2, name);
  for (const auto& i : g.initializers) graph.message(5, i);
  for (const auto& i : g.inputs) graph.message(11, i);
  for (const auto& o : g.outputs) graph.message(12, o);
  Message opset;
  opset.bytes(1, "").varint(2, 13);
  Message m;
  m.varint(1, 8).bytes(2, "kelo-tests").message(7, graph).message(8, opset);
  for (const auto& [key, value] : g.metadata) {
    Message entry;
    entry.bytes(1, key).bytes(2, value);
    m.message(14, entry);
  }
  return m.data();
}

}  // namespace tiny_onnx

// Writes the four model files into `folder` (created when missing); `phrase` holds the words, one
// token each, as the tokens file names them without the word-start mark.
inline void write_tiny_parakeet_model(const std::filesystem::path& folder,
                                      const std::vector<std::string>& phrase = {"hello", "world"}) {
  using namespace tiny_onnx;
  if (phrase.empty()) throw std::invalid_argument("the phrase needs a word");
  std::filesystem::create_directories(folder);
  const auto n = static_cast<std::int64_t>(phrase.size());
  const std::int64_t vocab = n + 2;  // <unk>, the phrase, <blk> (blank last)
  const std::int64_t blank = vocab - 1;
  const std::int64_t outputs = vocab + 5;  // token logits, then durations 0 to 4
  constexpr float kStrong = 100.0f;
  constexpr float kNever = -1000.0f;

  Graph encoder;
  encoder.inputs = {value_info("audio_signal", kFloat, {kBatch, 128, kTime}),
                    value_info("length", kInt64, {kBatch})};
  encoder.outputs = {value_info("outputs", kFloat, {kBatch, 2, kSubsampled}),
                     value_info("encoded_lengths", kInt64, {kBatch})};
  std::vector<float> mean(2 * 128, 0.0f);
  for (int i = 0; i < 128; ++i) mean[static_cast<std::size_t>(i)] = 1.0f / 128.0f;
  encoder.initializers = {
      tensor<std::int64_t>("starts", kInt64, {1}, {0}),
      tensor<std::int64_t>("ends", kInt64, {1}, {INT64_MAX}),
      tensor<std::int64_t>("axes", kInt64, {1}, {2}),
      tensor<std::int64_t>("steps", kInt64, {1}, {8}),
      tensor<float>("mean", kFloat, {2, 128}, mean),
      tensor<std::int64_t>("seven", kInt64, {1}, {7}),
      tensor<std::int64_t>("eight", kInt64, {1}, {8}),
  };
  encoder.nodes = {
      node("Slice", {"audio_signal", "starts", "ends", "axes", "steps"}, {"every_8th"}),
      node("MatMul", {"mean", "every_8th"}, {"outputs"}),
      node("Add", {"length", "seven"}, {"length_7"}),
      node("Div", {"length_7", "eight"}, {"encoded_lengths"}),
  };
  encoder.metadata = {{"vocab_size", std::to_string(vocab - 1)},
                      {"subsampling_factor", "8"},
                      {"normalize_type", "NA"},
                      {"pred_rnn_layers", "1"},
                      {"pred_hidden", std::to_string(vocab)},
                      {"feat_dim", "128"},
                      {"is_giga_am", "0"},
                      {"url", "https://example.invalid/tiny-parakeet-tdt"},
                      {"model_type", "EncDecRNNTBPEModel"}};

  Graph decoder;
  decoder.inputs = {value_info("targets", kInt32, {kBatch, kTokens}),
                    value_info("target_length", kInt32, {kBatch}),
                    value_info("states.1", kFloat, {1, kBatch, vocab}),
                    value_info("states.2", kFloat, {1, kBatch, vocab})};
  decoder.outputs = {value_info("outputs", kFloat, {kBatch, vocab, kTokens}),
                     value_info("prednet_lengths", kInt32, {kBatch}),
                     value_info("next_states.1", kFloat, {1, kBatch, vocab}),
                     value_info("next_states.2", kFloat, {1, kBatch, vocab})};
  std::vector<float> eye(static_cast<std::size_t>(vocab * vocab), 0.0f);
  for (std::int64_t i = 0; i < vocab; ++i) eye[static_cast<std::size_t>(i * vocab + i)] = 1.0f;
  decoder.initializers = {tensor<float>("one_hot", kFloat, {vocab, vocab}, eye)};
  decoder.nodes = {
      node("Gather", {"one_hot", "targets"}, {"token_rows"}, {{"axis", {0}}}),
      node("Transpose", {"token_rows"}, {"outputs"}, {{"perm", {0, 2, 1}, true}}),
      node("Identity", {"target_length"}, {"prednet_lengths"}),
      node("Identity", {"states.1"}, {"next_states.1"}),
      node("Identity", {"states.2"}, {"next_states.2"}),
  };

  // Logits = mean log-mel x from_encoder + one-hot(last token) x from_decoder.
  std::vector<float> from_encoder(static_cast<std::size_t>(2 * outputs), 0.0f);
  from_encoder[1] = 1.0f;  // the first phrase token follows the loudness
  std::vector<float> from_decoder(static_cast<std::size_t>(vocab * outputs), kNever);
  auto set = [&](std::int64_t last, std::int64_t column, float value) {
    from_decoder[static_cast<std::size_t>(last * outputs + column)] = value;
  };
  for (std::int64_t d = 0; d < 5; ++d) {
    for (std::int64_t last = 0; last < vocab; ++last) set(last, vocab + d, 0.0f);
  }
  set(blank, 1, 8.0f);  // start: the first token against blank at 0
  set(blank, blank, 0.0f);
  set(blank, vocab, 1.0f);  // duration 0
  for (std::int64_t token = 1; token <= n; ++token) {
    const bool last = token == n;
    set(token, last ? blank : token + 1, kStrong);
    set(token, vocab + (last ? 4 : 0), kStrong);
  }
  set(0, blank, kStrong);
  set(0, vocab + 4, kStrong);

  Graph joiner;
  joiner.inputs = {value_info("encoder_outputs", kFloat, {kBatch, 2, 1}),
                   value_info("decoder_outputs", kFloat, {kBatch, vocab, 1})};
  joiner.outputs = {value_info("outputs", kFloat, {kBatch, 1, 1, outputs})};
  joiner.initializers = {
      tensor<float>("from_encoder", kFloat, {2, outputs}, from_encoder),
      tensor<float>("from_decoder", kFloat, {vocab, outputs}, from_decoder),
      tensor<std::int64_t>("logits_shape", kInt64, {4}, {-1, 1, 1, outputs}),
  };
  joiner.nodes = {
      node("Transpose", {"encoder_outputs"}, {"encoder_row"}, {{"perm", {0, 2, 1}, true}}),
      node("MatMul", {"encoder_row", "from_encoder"}, {"encoder_part"}),
      node("Transpose", {"decoder_outputs"}, {"decoder_row"}, {{"perm", {0, 2, 1}, true}}),
      node("MatMul", {"decoder_row", "from_decoder"}, {"decoder_part"}),
      node("Add", {"encoder_part", "decoder_part"}, {"logits"}),
      node("Reshape", {"logits", "logits_shape"}, {"outputs"}),
  };

  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
  };
  write("encoder.onnx", model("tiny_parakeet_encoder", encoder));
  write("decoder.onnx", model("tiny_parakeet_decoder", decoder));
  write("joiner.onnx", model("tiny_parakeet_joiner", joiner));
  std::string tokens = "<unk> 0\n";
  for (std::int64_t i = 0; i < n; ++i) {
    tokens +=
        "\xE2\x96\x81" + phrase[static_cast<std::size_t>(i)] + " " + std::to_string(i + 1) + "\n";
  }
  tokens += "<blk> " + std::to_string(blank) + "\n";
  write("tokens.txt", tokens);
}

}  // namespace kelo::testing
