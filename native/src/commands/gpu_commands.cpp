// The GPU runtime commands of the settings page: installed test, the library search tests (the
// runtime, the driver), download and install, cancel, delete.
#include "artifacts/gpu/gpu_runtime_actions.h"
#include "artifacts/gpu/gpu_runtime_job.h"
#include "commands/command_table.h"

namespace kelo::commands {

// Each name must match a declaration, or bind throws. The declaration also decides where a body
// runs, so nothing here picks a thread.
void register_gpu_commands(CommandTable& table) {
  table.bind("check_gpu_downloaded", [](CommandCall& call) -> CommandResult {
    auto installed = artifacts::check_gpu_downloaded(call.args().text("provider"));
    // A failed test rejects the call with its text, while "not installed" is a normal answer of
    // false.
    if (!installed) return util::fail(installed.error());
    return Answer::boolean(*installed);
  });
  table.bind("check_nvidia_runtime_on_path", [](CommandCall&) -> CommandResult {
    return Answer::boolean(artifacts::check_nvidia_runtime_on_path());
  });
  table.bind("check_nvidia_driver", [](CommandCall&) -> CommandResult {
    return Answer::boolean(artifacts::check_nvidia_driver());
  });
  table.bind("download_gpu_binaries", [](CommandCall& call) -> CommandResult {
    // call.app() throws unless the declaration injects AppHandle, and flag() throws unless
    // acceptedNvidiaTerms was decoded as a bool. The answer is given only after
    // download_gpu_runtime returns.
    auto done = artifacts::download_gpu_runtime(call.app(), call.args().text("provider"),
                                                call.args().flag("acceptedNvidiaTerms"));
    if (!done) return util::fail(done.error());
    return Answer::null();
  });
  table.bind("cancel_gpu_download", [](CommandCall& call) -> CommandResult {
    // The provider text goes on as the page sent it; an error from the call becomes the rejection
    // text.
    auto cancelled = artifacts::cancel_gpu_download(call.app(), call.args().text("provider"));
    if (!cancelled) return util::fail(cancelled.error());
    return Answer::null();
  });
  table.bind("delete_gpu_binaries", [](CommandCall& call) -> CommandResult {
    auto deleted = artifacts::delete_gpu_runtime(call.app(), call.args().text("provider"));
    if (!deleted) return util::fail(deleted.error());
    return Answer::null();
  });
}

}  // namespace kelo::commands
