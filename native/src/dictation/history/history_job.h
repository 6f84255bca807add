// The history entry of a finished dictation, saved on the blocking pool without the session waiting
// for it, and announced to the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "dictation/history/history_store.h"
#include "util/runtime.h"

namespace kelo::dictation {

// Adds the entry; on success emits "history-updated" (null) to every window, on failure logs
// ERROR "History" "Failed to save history: {e}" with `log_context` (the session label).
void save_history_entry(const core::AppHandle& app, const HistoryStore& store, std::string text,
                        std::string mode, std::optional<std::string> engine,
                        std::uint64_t processing_ms, const std::string& log_context);

// The same as a blocking job named "History save"; nobody needs to wait for it.
util::JobHandle<void> save_history_entry_job(const core::AppHandle& app, std::string text,
                                             std::string mode, std::optional<std::string> engine,
                                             std::uint64_t processing_ms, std::string log_context,
                                             HistoryStore store = HistoryStore());

}  // namespace kelo::dictation
