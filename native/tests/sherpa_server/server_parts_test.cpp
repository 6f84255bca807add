// The server program's pure parts: the command line, the request assembler, the close texts and
// the recognizer configuration's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sherpa_server/recognizer_config.h"
#include "sherpa_server/request_assembler.h"
#include "sherpa_server/resampler.h"
#include "sherpa_server/server_options.h"

namespace kelo::sherpa_server {
namespace {

// Starts with a full command line and then covers the refusals and the finer parsing rules. A
// result holds either options or an exit code with a message, so has_value() is asserted before
// the options are read.
TEST(SherpaServerOptions, CommandLines) {
  const std::vector<std::string> kelo = {"--encoder=/m/encoder.onnx",
                                         "--decoder=/m/decoder.onnx",
                                         "--joiner=/m/joiner.onnx",
                                         "--tokens=/m/tokens.txt",
                                         "--feat-dim=128",
                                         "--num-work-threads=12",
                                         "--max-utterance-length=1200",
                                         "--log-file=/d/parakeet_server_log.txt",
                                         "--port=40123",
                                         "--provider=cpu"};
  const auto parsed = parse_server_options(kelo);
  ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
  const ServerOptions& o = *parsed.options;
  EXPECT_EQ(o.port, 40123);
  EXPECT_EQ(o.num_work_threads, 12);
  // The thread count here and the batch size below are not on the command line, so these are
  // defaults, as are the recognizer's thread count, model type and decoding method.
  EXPECT_EQ(o.num_io_threads, 1);
  EXPECT_EQ(o.max_batch_size, 5);
  EXPECT_EQ(o.max_utterance_length, 1200.0f);
  EXPECT_EQ(o.log_file, "/d/parakeet_server_log.txt");
  EXPECT_EQ(o.recognizer.encoder, "/m/encoder.onnx");
  EXPECT_EQ(o.recognizer.decoder, "/m/decoder.onnx");
  EXPECT_EQ(o.recognizer.joiner, "/m/joiner.onnx");
  EXPECT_EQ(o.recognizer.tokens, "/m/tokens.txt");
  EXPECT_EQ(o.recognizer.feature_dim, 128);
  EXPECT_EQ(o.recognizer.num_threads, 2);
  EXPECT_EQ(o.recognizer.provider, "cpu");
  EXPECT_EQ(o.recognizer.model_type, "nemo_transducer");
  EXPECT_EQ(o.recognizer.decoding_method, "greedy_search");
  EXPECT_FALSE(o.recognizer.debug);

  // Usage errors exit with 1: no arguments, or a positional one, which "--port=2" becomes after
  // "--". Help exits with 0 even beside other options. Unknown options and bad values exit with
  // 255. A number must be the whole value, so "12x" fails, and it must fit, so 99999999999 fails.
  // The bounds of the port are tried just outside, at 0 and 65536.
  struct Case {
    std::vector<std::string> args;
    int exit_code;        // -1: parsed, serve
    std::string message;  // a part of what is printed
  } cases[] = {
      {{}, 1, "Usage: sherpa-onnx-offline-websocket-server"},
      {{"--help"}, 0, "Usage:"},
      {{"--port=1", "--help"}, 0, "Usage:"},
      {{"--port=1", "model.onnx"}, 1, "Usage:"},
      {{"--port=1", "--", "--port=2"}, 1, "Usage:"},
      {{"--port=1", "--bogus=2"}, 255, "\nInvalid option --bogus=2\n"},
      {{"--port=abc"}, 255, "Invalid value for option --port: 'abc'"},
      {{"--port=12x"}, 255, "Invalid value for option --port: '12x'"},
      {{"--port"}, 255, "Invalid value for option --port: ''"},
      {{"--port=99999999999"}, 255, "Invalid value for option --port"},
      {{"--max-utterance-length=nan"}, 255, "Invalid value for option --max-utterance-length"},
      {{"--debug=maybe"}, 255, "Invalid value for option --debug: 'maybe'"},
      {{"--port=0"}, 255, "--port must be from 1 to 65535"},
      {{"--port=65536"}, 255, "--port must be from 1 to 65535"},
      {{"--num-work-threads=0"}, 255, "--num-work-threads must be at least 1"},
      {{"--num-io-threads=-1"}, 255, "--num-io-threads must be at least 1"},
      {{"--max-batch-size=0"}, 255, "--max-batch-size must be at least 1"},
      {{"--max-utterance-length=0"}, 255, "--max-utterance-length must be above 0"},
      {{"--port=7"}, -1, ""},
  };
  for (const auto& c : cases) {
    const auto result = parse_server_options(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    if (c.exit_code < 0) {
      EXPECT_TRUE(result.options.has_value()) << name << ": " << result.message;
      continue;
    }
    EXPECT_FALSE(result.options.has_value()) << name;
    EXPECT_EQ(result.exit_code, c.exit_code) << name;
    // The message may hold more than the expected part, so it is searched and not compared.
    EXPECT_NE(result.message.find(c.message), std::string::npos) << name << ": " << result.message;
  }

  // "_" is "-", a switch alone is true, the last value wins, and every recognizer member is set.
  const auto all = parse_server_options(
      {"--num_io_threads=2", "--debug", "--sample-rate=22050", "--num-threads=3", "--provider=cuda",
       "--model-type=transducer", "--decoding-method=modified_beam_search", "--max-active-paths=7",
       "--hotwords-file=/h.txt", "--hotwords-score=2.5", "--blank-penalty=0.25", "--port=5",
       "--port=6", "--max-batch-size=9"});
  ASSERT_TRUE(all.options.has_value()) << all.message;
  EXPECT_EQ(all.options->num_io_threads, 2);
  EXPECT_EQ(all.options->port, 6);
  EXPECT_EQ(all.options->max_batch_size, 9);
  const RecognizerSettings& r = all.options->recognizer;
  EXPECT_TRUE(r.debug);
  EXPECT_EQ(r.sample_rate, 22050);
  EXPECT_EQ(r.num_threads, 3);
  EXPECT_EQ(r.provider, "cuda");
  EXPECT_EQ(r.model_type, "transducer");
  EXPECT_EQ(r.decoding_method, "modified_beam_search");
  EXPECT_EQ(r.max_active_paths, 7);
  EXPECT_EQ(r.hotwords_file, "/h.txt");
  EXPECT_EQ(r.hotwords_score, 2.5f);
  EXPECT_EQ(r.blank_penalty, 0.25f);
  // A switch also takes a value, so it can be turned off. The line has no port and still parses,
  // which means the port is optional.
  EXPECT_FALSE(parse_server_options({"--debug=false"}).options->recognizer.debug);
}

// A byte stream of little-endian values.
struct Bytes {
  std::vector<std::byte> data;
  // Copies the value's bytes as they lie in memory, which is little-endian only on a little-endian
  // host. Returning the object lets a whole request be written as one chain.
  Bytes& i32(std::int32_t v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    data.insert(data.end(), p, p + 4);
    return *this;
  }
  Bytes& f32(float v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    data.insert(data.end(), p, p + 4);
    return *this;
  }
  // Filler whose content does not matter, for the cases where only the number of bytes counts.
  Bytes& raw(std::size_t n) {
    data.insert(data.end(), n, std::byte{0x7f});
    return *this;
  }
};

// Feeds the stream as messages of the given sizes, each message cut into `piece`-byte reads.
std::vector<RequestAssembler::Outcome> feed_messages(RequestAssembler& assembler,
                                                     const std::vector<std::byte>& stream,
                                                     const std::vector<std::size_t>& messages,
                                                     std::size_t piece) {
  std::vector<RequestAssembler::Outcome> outcomes;
  std::size_t at = 0;
  for (std::size_t size : messages) {
    std::size_t left = size;
    // The body runs at least once, so a message of size 0 is still fed, as an empty read that ends
    // the message.
    do {
      const std::size_t n = std::min(left, piece);
      // The flag marks the read that ends a message. A message of 8 bytes in pieces of 3 is fed as
      // 3, 3 and 2 bytes, and only the last read carries it.
      outcomes.push_back(assembler.feed({stream.data() + at, n}, n == left));
      at += n;
      left -= n;
      // Stops at the first Complete or Refuse, so the last outcome is the one that decides and
      // later bytes are not fed.
      if (outcomes.back().step != RequestAssembler::Step::NeedMore) return outcomes;
    } while (left > 0);
  }
  return outcomes;
}

TEST(SherpaServerRequests, AnUtteranceArrivesWhicheverWayItIsSplit) {
  Bytes stream;
  // The header is the sample rate and then the length of the samples in bytes, here 20 for five
  // floats. With its own 8 bytes the stream has 28.
  stream.i32(16000).i32(5 * 4);
  for (float v : {0.5f, -1.0f, 0.25f, 3.0f, -0.125f}) stream.f32(v);
  // Each list adds up to 28, and each first message holds at least the 8 header bytes, as a
  // shorter one is refused. {11, 1, 16} and {9, 19} cut the first float in two across messages.
  const std::vector<std::vector<std::size_t>> splits = {
      {28}, {8, 20}, {11, 1, 16}, {8, 4, 4, 4, 4, 4}, {9, 19}};
  for (const auto& messages : splits) {
    // Pieces of 3 do not line up with 4-byte values, so reads end inside them. Pieces of 64 exceed
    // the whole stream, so each message arrives in one read.
    for (std::size_t piece : {1u, 3u, 64u}) {
      RequestAssembler assembler(300.0f);
      const auto outcomes = feed_messages(assembler, stream.data, messages, piece);
      const std::string name =
          ::testing::PrintToString(messages) + " in pieces of " + std::to_string(piece);
      ASSERT_EQ(outcomes.back().step, RequestAssembler::Step::Complete) << name;
      const AudioRequest request = assembler.take();
      EXPECT_EQ(request.sample_rate, 16000) << name;
      ASSERT_EQ(request.count, 5u) << name;
      // 3.0 lies outside the usual range of -1 to 1 and must come through unchanged, so samples
      // are not clamped.
      EXPECT_EQ(std::vector<float>(request.samples.get(), request.samples.get() + 5),
                (std::vector<float>{0.5f, -1.0f, 0.25f, 3.0f, -0.125f}))
          << name;
    }
  }

  // The next utterance on the same connection, then one of no samples at all.
  RequestAssembler assembler(300.0f);
  Bytes two;
  // Three requests back to back: bytes 0 to 11, 12 to 27 and 28 to 35. The helper reads from the
  // start of what it is given, so the later requests are copied out from offsets 12 and 28.
  two.i32(16000).i32(4).f32(1.0f).i32(8000).i32(8).f32(2.0f).f32(3.0f).i32(16000).i32(0);
  ASSERT_EQ(feed_messages(assembler, two.data, {12}, 64).back().step,
            RequestAssembler::Step::Complete);
  EXPECT_EQ(assembler.take().count, 1u);
  // Taking the request resets the assembler, which is what makes it ready for the next header.
  EXPECT_EQ(assembler.samples_received(), 0u);
  const std::vector<std::byte> rest(two.data.begin() + 12, two.data.end());
  ASSERT_EQ(feed_messages(assembler, rest, {12, 4}, 64).back().step,
            RequestAssembler::Step::Complete);
  const AudioRequest second = assembler.take();
  EXPECT_EQ(second.sample_rate, 8000);
  EXPECT_EQ(second.samples[1], 3.0f);
  const std::vector<std::byte> empty(two.data.begin() + 28, two.data.end());
  // With a length of 0 there are no samples to wait for, so the message with the header completes
  // the request.
  ASSERT_EQ(feed_messages(assembler, empty, {8}, 64).back().step, RequestAssembler::Step::Complete);
  EXPECT_EQ(assembler.take().count, 0u);
}

TEST(SherpaServerRequests, RefusedStreamsAndTheirCloses) {
  const std::string too_large =
      "Max utterance length is configured to 1200 seconds, received length is 1201 seconds. "
      "Payload is too large!";
  // The order of the checks shows in the texts. One sample at rate 0 lasts infinitely long and is
  // refused for its length, with 1009; no samples at rate 0 get past that check and are refused
  // for the rate, with 1007. A length of -4 is a multiple of 4 but negative, and 6 is positive but
  // no multiple. The 8000 extra samples at 16000 Hz are the half second in 1200.5.
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::size_t> messages;
    CloseOrder close;
  } cases[] = {
      {"first message under 8 bytes",
       Bytes().i32(16000).raw(3),
       {7},
       {1000, "Payload is too short"}},
      {"empty first message", Bytes(), {0}, {1000, "Payload is too short"}},
      {"longer than allowed", Bytes().i32(16000).i32(1201 * 16000 * 4), {8}, {1009, too_large}},
      {"fractional seconds",
       Bytes().i32(16000).i32(1200 * 16000 * 4 + 8000 * 4),
       {8},
       {1009,
        "Max utterance length is configured to 1200 seconds, received length is 1200.5 "
        "seconds. Payload is too large!"}},
      {"no sample rate",
       Bytes().i32(0).i32(4),
       {8},
       {1009,
        "Max utterance length is configured to 1200 seconds, received length is inf "
        "seconds. Payload is too large!"}},
      {"negative count",
       Bytes().i32(16000).i32(-4),
       {8},
       {1007, "Invalid payload size -4: not a whole number of float32 samples"}},
      {"odd count",
       Bytes().i32(16000).i32(6),
       {8},
       {1007, "Invalid payload size 6: not a whole number of float32 samples"}},
      {"no sample rate and no samples",
       Bytes().i32(0).i32(0),
       {8},
       {1007, "Invalid sample rate 0: not between 1 and 192000 Hz"}},
      {"a sample rate beyond any device's",
       Bytes().i32(2147483647).i32(4),
       {8},
       {1007, "Invalid sample rate 2147483647: not between 1 and 192000 Hz"}},
      {"bytes beyond the count in the header's message",
       Bytes().i32(16000).i32(4).raw(8),
       {16},
       {1007, "Payload is longer than its header says: more than 4 bytes"}},
      {"bytes beyond the count in a later message",
       Bytes().i32(16000).i32(8).raw(12),
       {8, 12},
       {1007, "Payload is longer than its header says: more than 8 bytes"}},
  };
  for (auto& c : cases) {
    // In pieces of one byte the declared samples are complete before the surplus arrives. The
    // assembler must then still ask for more until the message ends, or the helper would stop at
    // Complete and the surplus would go unnoticed.
    for (std::size_t piece : {1u, 64u}) {
      RequestAssembler assembler(1200.0f);
      const auto outcomes = feed_messages(assembler, c.stream.data, c.messages, piece);
      ASSERT_EQ(outcomes.back().step, RequestAssembler::Step::Refuse) << c.name;
      EXPECT_EQ(outcomes.back().close, c.close) << c.name;
      // Whatever comes after a refusal (the rest of the samples, a new request) is refused the
      // same way; nothing is written anywhere.
      const Bytes next_request = Bytes().i32(16000).i32(8).raw(8);
      // Of the 16 bytes in the next request, 4 are half a header in an unfinished message, 16 are
      // a request that a fresh assembler would accept, and 64 are that request with padding. The
      // refusal has to outlast them all.
      for (const auto& [bytes, ends] : {std::pair{std::size_t{4}, false}, {64, true}, {16, true}}) {
        std::vector<std::byte> more = next_request.data;
        more.resize(bytes, std::byte{0x3F});
        const auto again = assembler.feed(more, ends);
        EXPECT_EQ(again.step, RequestAssembler::Step::Refuse) << c.name << " then " << bytes;
        EXPECT_EQ(again.close, c.close) << c.name << " then " << bytes;
      }
    }
  }
  // The largest allowed utterance is taken (its buffer is made, not filled).
  RequestAssembler assembler(1200.0f);
  // Exactly 1200 seconds, or 76,800,000 bytes, is still allowed. Only the header is sent, so the
  // answer is to wait for samples.
  EXPECT_EQ(
      feed_messages(assembler, Bytes().i32(16000).i32(1200 * 16000 * 4).data, {8}, 8).back().step,
      RequestAssembler::Step::NeedMore);
}

TEST(SherpaServerRequests, TextMessagesAndCloseReasons) {
  // Only the exact word ends the connection normally; another case is an invalid payload, though
  // the close code is the same 1000.
  EXPECT_EQ(close_for_text_message("Done"), (CloseOrder{1000, "Done"}));
  EXPECT_EQ(close_for_text_message("done"), (CloseOrder{1000, "Invalid payload: done"}));
  EXPECT_EQ(close_for_text_message(""), (CloseOrder{1000, "Invalid payload: "}));
  // A close frame holds at most 123 bytes of reason; a long text is cut, never inside a character.
  const std::string long_text(200, 'x');
  // The prefix "Invalid payload: " takes 17 of the 123 bytes and leaves 106 for the text.
  EXPECT_EQ(close_for_text_message(long_text).reason,
            "Invalid payload: " + std::string(123 - 17, 'x'));
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "\xD0\xB6";  // "ж", two bytes each
  const std::string cut = close_for_text_message(cyrillic).reason;
  // 106 bytes hold exactly 53 two-byte letters, so here the cut falls between characters and the
  // reason is full.
  EXPECT_EQ(cut.size(), 17u + 106u);
  EXPECT_EQ(cut, "Invalid payload: " + cyrillic.substr(0, 106));
  // One leading byte leaves 122, enough for 61 whole letters. Two leave 121, where the last byte
  // would be half a letter, so only 60 fit and the reason ends at 122.
  EXPECT_EQ(fit_close_reason("x" + cyrillic).size(), 123u);
  EXPECT_EQ(fit_close_reason("xy" + cyrillic).size(), 122u);
}

// Audio at another rate comes out at the model's: the same sound (checked away from the ends,
// where the filter sees the silence around the utterance), nothing above the new Nyquist frequency,
// and ceil(count x to / from) samples.
TEST(SherpaServerResampling, TheSameSoundAtTheModelsRate) {
  // Amplitude 0.5 at any rate, with phase 0 at the first sample, so tones made at two rates
  // describe the same sound and can be compared sample by sample.
  const auto sine = [](double hz, std::int32_t rate, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return out;
  };
  // The pairs cover both directions, simple ratios such as 3 to 1, and 16001 to 16000, which share
  // no common factor.
  struct Case {
    std::int32_t from;
    std::int32_t to;
    double hz;
  } cases[] = {{8000, 16000, 440.0},   {22050, 16000, 440.0},  {44100, 16000, 3000.0},
               {48000, 16000, 4000.0}, {11025, 16000, 1000.0}, {16000, 22050, 440.0},
               {192000, 16000, 200.0}, {16001, 16000, 440.0}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.from) + " -> " + std::to_string(c.to);
    // Half a second of input. Odd rates round down, yet the output still has to be exactly half a
    // second: 5512 samples at 11025 Hz give 7999.3 at 16000 Hz, rounded up to 8000.
    const auto in = sine(c.hz, c.from, static_cast<std::size_t>(c.from) / 2);
    const auto out = resample_utterance(in.data(), in.size(), c.from, c.to);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.to) / 2) << name;
    // The reference is computed directly at the target rate, so a delay added by the filter would
    // show as an error, not only a wrong pitch or level.
    const auto expected = sine(c.hz, c.to, out.size());
    double worst = 0;
    // Compares the middle 80 percent, which is samples 800 to 7199 of 8000.
    for (std::size_t i = out.size() / 10; i < out.size() * 9 / 10; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(out[i] - expected[i])));
    }
    EXPECT_LT(worst, 0.01) << name;
  }
  // 12 kHz cannot be carried at 16 kHz: it is filtered out, not folded back as 4 kHz.
  const auto high = sine(12000.0, 48000, 24000);
  const auto filtered = resample_utterance(high.data(), high.size(), 48000, 16000);
  double energy = 0;
  for (std::size_t i = 800; i < filtered.size() - 800; ++i) energy += filtered[i] * filtered[i];
  // This is the root mean square over the 6400 samples left after 800 are dropped at each end. The
  // input tone has about 0.354, so less than 1.5 percent of it may remain.
  EXPECT_LT(std::sqrt(energy / static_cast<double>(filtered.size() - 1600)), 0.005);

  // The counts are rounded up: 4 samples at 48000 Hz are 1.33 at 16000 Hz and give 2. 441 at 22050
  // Hz are exactly 320, and one more gives 320.7 and so 321. Equal rates keep the count.
  struct Length {
    std::size_t count;
    std::int32_t from;
    std::size_t expected;
  } lengths[] = {{0, 8000, 0},      {1, 48000, 1},     {3, 48000, 1}, {4, 48000, 2},
                 {441, 22050, 320}, {442, 22050, 321}, {1, 8000, 2},  {16000, 16000, 16000}};
  for (const auto& l : lengths) {
    const std::vector<float> in(l.count, 0.25f);
    EXPECT_EQ(resample_utterance(in.data(), in.size(), l.from, 16000).size(), l.expected)
        << l.count << " at " << l.from;
  }
}

// Reads the configuration back as raw bytes at fixed offsets, the way a library that knows only
// the memory layout would. A member at the wrong offset fails here and does not become a wrong
// setting at run time.
TEST(SherpaServerConfig, MembersLieAtTheReleasesOffsets) {
  RecognizerSettings s;
  s.sample_rate = 22050;
  s.feature_dim = 96;
  s.encoder = "e";
  s.decoder = "d";
  s.joiner = "j";
  s.tokens = "t";
  s.num_threads = 3;
  s.debug = true;
  s.provider = "cuda";
  s.hotwords_file = "h";
  s.hotwords_score = 2.5f;
  s.blank_penalty = 0.25f;
  const RecognizerConfigStorage storage(s);
  const std::byte* base = storage.bytes();
  // The configuration starts at byte 0 of the storage, so offsets counted from the storage are
  // also offsets into the configuration.
  EXPECT_EQ(static_cast<const void*>(storage.config()), static_cast<const void*>(base));
  // memcpy reads the value without needing the address to be aligned or to hold an object of that
  // type.
  auto i32 = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, base + at, 4);
    return v;
  };
  auto f32 = [&](std::size_t at) {
    float v;
    std::memcpy(&v, base + at, 4);
    return v;
  };
  auto text = [&](std::size_t at) -> std::string {
    const char* p;
    std::memcpy(&p, base + at, sizeof p);
    // Building a std::string from a null pointer is undefined, so a null member is turned into a
    // visible text.
    return p != nullptr ? p : "<null>";
  };
  namespace off = config_offsets;
  EXPECT_EQ(i32(off::kSampleRate), 22050);
  EXPECT_EQ(i32(off::kFeatureDim), 96);
  // One letter for each member, so two swapped paths would change the joined text.
  EXPECT_EQ(text(off::kEncoder) + text(off::kDecoder) + text(off::kJoiner) + text(off::kTokens),
            "edjt");
  EXPECT_EQ(i32(off::kNumThreads), 3);
  EXPECT_EQ(i32(off::kDebug), 1);
  EXPECT_EQ(text(off::kProvider), "cuda");
  // The model type, the decoding method and the number of active paths were not set above, so
  // their defaults must reach the storage.
  EXPECT_EQ(text(off::kModelType), "nemo_transducer");
  EXPECT_EQ(text(off::kDecodingMethod), "greedy_search");
  EXPECT_EQ(i32(off::kMaxActivePaths), 4);
  EXPECT_EQ(text(off::kHotwordsFile), "h");
  EXPECT_EQ(f32(off::kHotwordsScore), 2.5f);
  EXPECT_EQ(f32(off::kBlankPenalty), 0.25f);
  // Everything else is zero, the library's default, to the end of the storage.
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < off::kStorageSize; ++i) nonzero += base[i] != std::byte{0} ? 1 : 0;
  // Counts the nonzero bytes inside the known members: 22050 has two, 3 has one. Pointer bytes
  // differ from run to run, so the total is compared with this count and not with a fixed number.
  std::size_t set = 0;
  for (std::size_t at : {off::kSampleRate, off::kFeatureDim, off::kNumThreads, off::kDebug,
                         off::kMaxActivePaths, off::kHotwordsScore, off::kBlankPenalty}) {
    for (std::size_t i = 0; i < 4; ++i) set += base[at + i] != std::byte{0} ? 1 : 0;
  }
  for (std::size_t at : {off::kEncoder, off::kDecoder, off::kJoiner, off::kTokens, off::kProvider,
                         off::kModelType, off::kDecodingMethod, off::kHotwordsFile}) {
    // The text members are pointers, taken as 8 bytes wide, so the layout is that of a 64-bit
    // platform.
    for (std::size_t i = 0; i < 8; ++i) set += base[at + i] != std::byte{0} ? 1 : 0;
  }
  // Equal counts mean that no byte outside the listed members is set. A member written at an
  // unlisted offset would make the first count larger.
  EXPECT_EQ(nonzero, set);
  // An empty text is a null pointer ("not given").
  const RecognizerConfigStorage defaults{RecognizerSettings{}};
  // Starts as a value that is not null, so the check passes only if the copy really brings a null
  // pointer.
  const char* hotwords = reinterpret_cast<const char*>(1);
  std::memcpy(&hotwords, defaults.bytes() + off::kHotwordsFile, sizeof hotwords);
  EXPECT_EQ(hotwords, nullptr);
}

}  // namespace
}  // namespace kelo::sherpa_server
