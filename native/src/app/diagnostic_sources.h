// The diagnostic report's sources from the layers above it: the stored settings, the engine slots,
// the platform's facts. Start-up registers them with the handle, where the report command finds
// them (`diagnostics::build_diagnostic_report(app)`).
#pragma once

#include <string>

#include "core/app_handle.h"
#include "diagnostics/diagnostic_report.h"

namespace kelo::app {

// `app` must outlive every report built from the result.
diagnostics::DiagnosticSources diagnostic_sources(core::AppHandle& app, std::string version);

diagnostics::ReportSettings report_settings_or_defaults();

}  // namespace kelo::app
