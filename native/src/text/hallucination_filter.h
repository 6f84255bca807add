// The hallucination filter: recognisers given silence or noise answer with stock phrases (subtitle
// credits, "thank you", channel outros, empty-audio tags). Callers drop such a transcript instead
// of typing it. Also three small character filters used elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

// The volunteer subtitle site whose credit line recognisers reproduce on silence.
inline constexpr std::string_view kSubtitleSiteDomain = "amara.org";

// True when the whole transcript is such a phrase: empty, punctuation alone, mostly one of the
// known empty-audio or credit phrases, or (punctuation and case aside) one of the stock answers.
bool is_hallucinated_transcript(std::string_view transcript);

// The text without every character that is neither a letter, a number nor white space.
std::string keep_alphanumeric_and_spaces(std::string_view text);
// The letters and numbers of the text only, lower-cased.
std::string keep_alphanumeric(std::string_view text);
// The run of ASCII digits at the start of the text.
std::string keep_ascii_digits(std::string_view text);

}  // namespace kelo::text
