// Every model the cloud client names to a service, in one table: when a service retires a model,
// its line here is the one change. A retired model answers with its own error (see
// is_model_decommissioned_error), which the log names as such.
#pragma once

#include <string_view>

namespace kelo::engines {

// --- OpenAI
inline constexpr std::string_view kOpenAiTranscriptionModel = "whisper-1";
inline constexpr std::string_view kOpenAiChatModel = "gpt-4o-mini";

// --- Groq (llama-3.3-70b-versatile, the earlier chat model, was retired on 2026-08-16)
inline constexpr std::string_view kGroqTranscriptionModel = "whisper-large-v3";
inline constexpr std::string_view kGroqChatModel = "openai/gpt-oss-120b";

// --- a custom OpenAI-compatible server, when its model setting is blank
inline constexpr std::string_view kDefaultCustomModel = "openai/whisper-large-v3-turbo";

// --- Hugging Face: the transcription model, the chat models of the clean-up in the order tried,
// and the one chat model of a history text's re-processing.
inline constexpr std::string_view kHuggingFaceTranscriptionModel = "openai/whisper-large-v3-turbo";
inline constexpr std::string_view kHuggingFaceChatModels[] = {
    "meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen2.5-72B-Instruct",
    "meta-llama/Llama-3.1-8B-Instruct",  "Qwen/Qwen2.5-Coder-32B-Instruct",
    "Qwen/Qwen2.5-7B-Instruct",          "mistralai/Mistral-7B-Instruct-v0.3",
};
inline constexpr std::string_view kReprocessHuggingFaceModel = kHuggingFaceChatModels[0];

// --- Gemini: the models of a transcription in the order tried, and the one of a re-processing.
inline constexpr std::string_view kGeminiModels[] = {
    "gemini-3.6-flash", "gemini-3.5-flash", "gemini-3.7-flash",
    "gemini-3.1-flash", "gemini-2.5-flash", "gemini-2.0-flash",
};
inline constexpr std::string_view kReprocessGeminiModel = kGeminiModels[0];

}  // namespace kelo::engines
