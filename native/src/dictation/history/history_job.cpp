/*
 * Saves one finished transcript and tells the pages about it, either directly or as a blocking job
 * that runs the same function with arguments it owns.
 */
#include "dictation/history/history_job.h"

#include <exception>
#include <utility>

#include "diagnostics/logger.h"
#include "util/secret.h"

namespace kelo::dictation {

void save_history_entry(const core::AppHandle& app, const HistoryStore& store, std::string text,
                        std::string mode, std::optional<std::string> engine,
                        std::uint64_t processing_ms, const std::string& log_context) {
  auto added = store.add_history_entry(text, mode, std::move(engine), processing_ms);
  // The store took the text as a view, so this copy can be wiped as soon as the call returns,
  // whether it succeeded or not.
  util::wipe_secret(text);
  if (!added) {
    diagnostics::log_event("ERROR", "History", log_context,
                           "Failed to save history: " + added.error());
    return;
  }
  try {
    app.emit("history-updated", nullptr);
  } catch (const std::exception&) {
    // The pages refresh on their next load.
  }
}

util::JobHandle<void> save_history_entry_job(const core::AppHandle& app, std::string text,
                                             std::string mode, std::optional<std::string> engine,
                                             std::uint64_t processing_ms, std::string log_context,
                                             HistoryStore store) {
  // `app` is captured by reference and must outlive the job; the other values belong to the
  // closure, which is mutable so that they can be moved on into the call.
  return app.runtime().spawn_blocking(
      "History save",
      [&app, store = std::move(store), text = std::move(text), mode = std::move(mode),
       engine = std::move(engine), processing_ms, log_context = std::move(log_context)]() mutable {
        save_history_entry(app, store, std::move(text), std::move(mode), std::move(engine),
                           processing_ms, log_context);
      });
}

}  // namespace kelo::dictation
