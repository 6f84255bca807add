/*
 * Turns the stored `autostart` flag into an enable or disable call, on its own or after a
 * successful save. A failure of that call ends in the log, so the save job's caller sees only the
 * save's status.
 */
#include "app/autostart.h"

#include "diagnostics/logger.h"

namespace kelo::app {

void apply_autostart(platform::AutostartFacility& facility, bool enabled) {
  util::Status outcome = enabled ? facility.enable() : facility.disable();
  if (outcome) return;
  const std::string& error = outcome.error();
  if (!enabled) {
    // The error is plain text, so a missing registration is recognised by any of these fragments,
    // matched case-sensitively.
    for (const char* not_found : {"os error 2", "not find", "не удается найти", "not found"}) {
      if (error.find(not_found) != std::string::npos) {
        diagnostics::log_info("Autostart", "Autostart was already disabled.");
        return;
      }
    }
  }
  diagnostics::log_error("Autostart", std::string("Failed to update autostart (") +
                                          (enabled ? "true" : "false") + "): " + error);
}

util::Status persist_settings_job(settings::Settings& record, platform::AutostartFacility& facility,
                                  const SettingsAccess& access) {
  // The job's copy of the keys is wiped on every way out, exceptions included.
  struct WipeKeys {
    // A reference: the caller's own record loses its keys, after the save and the autostart step
    // have read it.
    settings::Settings& record;
    ~WipeKeys() {
      for (auto* key :
           {&record.api_key, &record.api_key_gemini, &record.api_key_openai, &record.api_key_groq,
            &record.api_key_huggingface, &record.api_key_custom}) {
        key->clear();
      }
    }
  } wipe{record};
  util::Status saved = access.save(record);
  if (saved) apply_autostart(facility, record.autostart);
  return saved;
}

}  // namespace kelo::app
