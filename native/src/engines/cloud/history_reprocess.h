// The clean-up of a text already transcribed (a history entry), without audio: a chat-model
// request (Hugging Face: its chat models in order, as a dictation's clean-up) or one Gemini request
// with the provider chosen in the settings, or the local normaliser when cloud processing is off or
// has no key. Nothing is stored; the log gets only what a dictation's clean-up logs of a failure (a
// retired model, the Hugging Face models that failed), never the text, which is the user's speech.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engines/cloud/ai_client.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::engines {

// Where the re-processing command sends its request; registered with the application handle by
// tests to point it at stubs. Without one the real services and the shared API client are used.
struct CloudServices {
  CloudEndpoints endpoints;
  std::shared_ptr<const net::HttpClient> client;
};

// The language the clean-up works in: "ru" for an empty text, "auto" and "layout", else unchanged.
std::string reprocess_language(std::string_view language);

// Blocking (one HTTP request, or one per Hugging Face model tried); run it as a task. Of the
// settings only the mode, the provider, the active key and the dictionary are read. A custom server
// is never called: its text comes back byte for byte. A cloud failure is the call's failure.
util::Result<std::string> reprocess_history_text(const settings::Settings& settings,
                                                 std::string_view text, std::string_view language,
                                                 std::stop_token stop = {},
                                                 const CloudCallOptions& options = {});

}  // namespace kelo::engines
