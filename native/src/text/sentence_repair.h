// Sentence and comma repair: recognisers start new sentences in the middle of one and capitalise
// words that continue a sentence. Works word by word on Russian vocabulary.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace kelo::text {

// Upper-cases the first character of the text, lower-cases capitalised function words and
// capitalised words after a comma or an em dash, and puts a period before a capitalised
// introductory word that follows a word without closing punctuation. Never adds or removes a
// comma and never capitalises after a sentence end. Runs of white space become one space.
std::string repair_sentence_boundaries(std::string_view text);

// The two word sets, built once on first use and only read afterwards (safe from any thread).
const std::unordered_set<std::string_view>& build_introductory_word_set();
const std::unordered_set<std::string_view>& build_function_word_set();

}  // namespace kelo::text
