// Band-limited resampling of one whole utterance: a Hann-windowed sinc low-pass at 99 % of the
// lower rate's Nyquist frequency, six zero crossings on each side, the start and end padded with
// silence. It is the conversion the sherpa-onnx library applies itself to audio at another rate
// than the model's; done here, the library gets audio it has nothing to convert for, so it prints
// no note of its own from a decoding thread (its lines would split the server's log lines), and
// the request's samples can go before the library copies the converted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::sherpa_server {

// The samples at `to_rate`: ceil(count × to_rate / from_rate) of them. Both rates above 0.
std::vector<float> resample_utterance(const float* samples, std::size_t count,
                                      std::int32_t from_rate, std::int32_t to_rate);

}  // namespace kelo::sherpa_server
