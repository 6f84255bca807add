// Every model the cloud client names to a service, in one table, with the one request field a
// model may need of its own: when a service retires a model, its lines here are the change. A
// retired model answers with its own error (see is_retired_model_error), which the log names as
// such. The README's provider table names them too.
#pragma once

#include <string_view>

namespace kelo::engines {

// --- OpenAI (whisper-1 shuts down on 2027-02-26, gpt-4o-mini on 2027-01-14)
inline constexpr std::string_view kOpenAiTranscriptionModel = "gpt-transcribe";
// gpt-transcribe reads the language only from the array "languages" and ignores a "language"
// field; a form carries an array as one "languages[]" part per code, as OpenAI's own SDK sends it.
inline constexpr std::string_view kOpenAiTranscriptionLanguageField = "languages[]";
inline constexpr std::string_view kOpenAiChatModel = "gpt-6-luna";
// A reasoning model that thinks at "medium" unless told otherwise; "none" keeps a clean-up as quick
// as it was with the earlier model.
inline constexpr std::string_view kOpenAiChatReasoningEffort = "none";

// --- Groq (llama-3.3-70b-versatile, the earlier chat model, was retired on 2026-08-16).
// openai/gpt-oss-120b takes no "none" effort (only low, medium, high): its request stays as it was.
inline constexpr std::string_view kGroqTranscriptionModel = "whisper-large-v3";
inline constexpr std::string_view kGroqChatModel = "openai/gpt-oss-120b";

// --- a custom OpenAI-compatible server, when its model setting is blank
inline constexpr std::string_view kDefaultCustomModel = "openai/whisper-large-v3-turbo";

// --- Hugging Face: the transcription model, and the chat models of a clean-up or a history text's
// re-processing in the order tried.
inline constexpr std::string_view kHuggingFaceTranscriptionModel = "openai/whisper-large-v3-turbo";
inline constexpr std::string_view kHuggingFaceChatModels[] = {
    "meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen2.5-72B-Instruct",
    "meta-llama/Llama-3.1-8B-Instruct",  "Qwen/Qwen2.5-Coder-32B-Instruct",
    "Qwen/Qwen2.5-7B-Instruct",          "mistralai/Mistral-7B-Instruct-v0.3",
};

// --- Gemini: the models of a transcription in the order tried, and the one of a re-processing.
// Google's changelog of 2026-10-08 deprecated 3.5-flash and 3.7-flash (routed to 3.6 and 3.8);
// 3.1-flash was never a model code; 2.0-flash shut down on 2026-06-01, 2.5-flash on 2026-12-01.
inline constexpr std::string_view kGeminiModels[] = {"gemini-3.8-flash", "gemini-3.6-flash"};
inline constexpr std::string_view kReprocessGeminiModel = kGeminiModels[0];

}  // namespace kelo::engines
