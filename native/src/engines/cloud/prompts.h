// Every instruction sent to a language model, built from fixed texts and four inputs: the dictation
// language, the custom vocabulary, the selected text and the transcript. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo::engines {

// The fixed texts, byte for byte.
extern const std::string_view kPromptHead;                    // 290 bytes, ends with a line feed
extern const std::string_view kPromptLanguageRule;            // 179 bytes
extern const std::string_view kPromptContextEditingRule;      // 691 bytes
extern const std::string_view kGeminiTranscriberInstruction;  // 281 bytes

// One of "ru", "en", "de", "es", "fr", "it", "zh", "pt", "tr" when `language` is exactly that.
std::optional<std::string_view> known_language_code(std::string_view language);
// A line feed and "Language hint: ..." for a known code, else empty.
std::string language_hint_sentence(std::string_view language);
// A line feed and the custom vocabulary line with the trimmed dictionary, or empty when it is
// blank.
std::string vocabulary_hint(std::string_view dictionary);
// The delimited block of selected text (kept untrimmed), or empty when it is blank.
std::string selected_text_block(std::string_view selected_text);
// Head, the context-editing or the language rule, the hint and the vocabulary line.
std::string build_llm_system_prompt(std::string_view language, std::string_view dictionary,
                                    bool has_selected_text);
// The framing of the transcript for a chat model, followed by the selected-text block.
std::string build_chat_user_message(std::string_view transcript, std::string_view selected_text);
// The one text part of a Gemini request: with clean-up the system prompt and the selected-text
// block; without it the transcriber instruction, the hint and the vocabulary line.
std::string build_gemini_prompt(std::string_view language, std::string_view dictionary,
                                std::string_view selected_text, bool post_process);

}  // namespace kelo::engines
