// Punctuation spacing and the rejoining of the tokens that the spacing rule splits apart.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

// One left-to-right pass: no space before a closing mark (unless an opening bracket or an em dash
// stands before it), a run of commas becomes one, ".." becomes "." while "..." stays, and a mark
// glued to the next word gets one space ("привет ,мир" gives "привет, мир"). Digits on both sides
// of ".", "," or ":" keep them together ("3.14", "12:30").
std::string fix_punctuation_spacing(std::string_view text);

// Joins what the spacing split or a recogniser spaced out: digit groups around ".", "," and ":"
// ("3 . 14" gives "3.14"), "v 2" after a space or an opener ("v2"), and file or domain suffixes
// after a period ("main. rs" gives "main.rs").
std::string rejoin_split_tokens(std::string_view text);

}  // namespace kelo::text
