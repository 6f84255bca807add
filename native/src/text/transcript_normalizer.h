// The transcript normaliser: turns what a speech recogniser returns into the text that is typed,
// pasted, previewed and kept in the history. Pure functions of their input (no locale, settings or
// state); they never fail. Text is UTF-8 and the rules work on code points.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

// The whole pipeline: noise tags, subtitle credits, line breaks, stuttered repeats, punctuation
// spacing, sentence repair, spacing again, rejoined tokens, trimmed. The language does not change
// the result: the same rules apply to every language. The result holds no line feed, no tab and no
// two spaces in a row.
std::string normalize_transcript(std::string_view text, std::string_view language);

// Stage 1: removes "[Music]", "[music]", "(Music)" and "(music)" forms of the noise tags
// (case-sensitive, anywhere); the result is trimmed.
std::string strip_noise_tags(std::string_view text);
// Stage 2: drops subtitle credits and outros (whole text, a leading credit, "продолжение следует"
// anywhere and a trailing or sentence-initial "текст фильма"); the result is trimmed.
std::string strip_subtitle_phrases(std::string_view text);
// Removes every occurrence of a lower-case phrase, matched regardless of case, with the marks that
// follow it, joining what stands around it as a sentence. With `guarded`, an occurrence followed by
// a word is removed only right after a sentence end or a line feed, and the first one that is not
// stops the removal.
std::string remove_phrase_ignore_case(std::string_view text, std::string_view phrase, bool guarded);
// Stage 3: single line breaks become spaces, blank lines at most two line breaks.
std::string normalize_line_breaks(std::string_view text);
// Stage 4: "Я... я... я думаю" becomes "я думаю": a word ending in two or more periods is replaced
// by the next word when both are the same word.
std::string collapse_stuttered_repeats(std::string_view text);

// ASCII punctuation, the space, tab, carriage return, line feed, em dash, « », and the ellipsis.
bool is_edge_trim_char(char32_t c);
// ASCII punctuation, the em dash, « and ».
bool is_word_punctuation(char32_t c);
// The first character upper-cased by its full mapping ("ßa" gives "SSa"), the rest unchanged.
std::string capitalize_first_letter(std::string_view text);

}  // namespace kelo::text
