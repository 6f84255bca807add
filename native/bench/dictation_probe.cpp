// Kelo for bench_dictation_delivery: the program itself (the same entry as main.cpp: single
// instance, settings window and overlay, tray, settings store, warm-ups, the X11 hook), which
// writes what the benchmark times to the file named by $KELO_BENCH_RECORD (probe_record.h) as it
// happens: every log line, and marks where a dictation passes the product's seams:
//   hotkey_down, hotkey_up   the hook's report, before it goes to the session
//   tail_begin, tail_end     the recorder's Stop arriving and its tail captured
//   gate_in, gate_out        around the voice-activity gate (the product's own gate)
//   cloud_in, cloud_out      around the cloud transcriber (the product's own client)
//   clipboard_read_in/_out   around each read of the clipboard (the saved copy of the user's)
//   transcript_write_in/_out around the write of the transcript to the clipboard
//   paste_chord_out          the paste chord sent
//   overlay_recording, overlay_processing, overlay_hide   the overlay's events as they are sent
// The session's services are the product's, but for the batch live preview, which is left out:
// with live typing on, the whole final text is typed at the release, the delivery being measured.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/run.h"
#include "dictation/audio/audio_services.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/session/session_entry.h"
#include "dictation/session/session_services.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/keyboard_simulator.h"
#include "platform/clipboard.h"
#include "probe_record.h"

namespace {

using namespace kelo;
using bench::Clock;
using bench::ProbeRecordWriter;

// The GTK clipboard, the reads and the transcript's write marked.
class MarkedClipboard final : public platform::Clipboard {
 public:
  MarkedClipboard(std::shared_ptr<platform::Clipboard> inner, const ProbeRecordWriter& record)
      : inner_(std::move(inner)), record_(record) {}
  util::Result<platform::ClipboardContents> read(platform::Selection selection,
                                                 const platform::TargetChooser& choose) override {
    const auto in = Clock::now();
    auto contents = inner_->read(selection, choose);
    record_.mark("clipboard_read_in", in);
    record_.mark("clipboard_read_out");
    return contents;
  }
  util::Result<std::string> read_text(platform::Selection selection) override {
    return inner_->read_text(selection);
  }
  util::Status write(platform::ClipboardWrite contents) override {
    const bool transcript = !contents.storable;  // what is put back is offered to a manager
    const auto in = Clock::now();
    auto written = inner_->write(std::move(contents));
    if (transcript) {
      record_.mark("transcript_write_in", in);
      record_.mark("transcript_write_out");
    }
    return written;
  }
  util::Status clear() override { return inner_->clear(); }
  platform::WindowId owner(platform::Selection selection) override {
    return inner_->owner(selection);
  }
  std::optional<std::uint64_t> owner_changes(platform::Selection selection) override {
    return inner_->owner_changes(selection);
  }

 private:
  std::shared_ptr<platform::Clipboard> inner_;
  const ProbeRecordWriter& record_;
};

// The keyboard simulator's chords (start-up registers it once the hotkey is set up), the paste
// chord marked.
class MarkedChords final : public dictation::ChordSender {
 public:
  MarkedChords(core::AppHandle& app, const ProbeRecordWriter& record)
      : app_(app), record_(record) {}
  void send_copy_chord() override {
    if (auto simulator = app_.try_state<dictation::KeyboardSimulator>()) {
      simulator->send_copy_chord();
    }
  }
  bool send_paste_chord() override {
    auto simulator = app_.try_state<dictation::KeyboardSimulator>();
    const bool sent = simulator && simulator->send_paste_chord();
    record_.mark("paste_chord_out");
    return sent;
  }

 private:
  core::AppHandle& app_;
  const ProbeRecordWriter& record_;
};

void register_marked_seams(core::AppHandle& app, platform::DesktopShell& shell,
                           const ProbeRecordWriter& record) {
  auto services =
      std::make_shared<dictation::SessionServices>(dictation::default_session_services());
  services->batch_preview = nullptr;
  services->gate = [&record, gate = services->gate](const std::filesystem::path& wav,
                                                    const std::string& label) {
    record.mark("gate_in");
    auto gated = gate(wav, label);
    record.mark("gate_out");
    return gated;
  };
  services->transcribe_cloud = [&record, cloud = services->transcribe_cloud](
                                   core::AppHandle& handle,
                                   const engines::CloudTranscriptionRequest& request,
                                   std::stop_token stop) {
    record.mark("cloud_in");
    auto text = cloud(handle, request, std::move(stop));
    record.mark("cloud_out");
    return text;
  };
  app.manage<dictation::SessionServices>(services);

  auto audio = std::make_shared<dictation::AudioServices>();
  audio->speech_detector = dictation::streaming_speech_detector();
  audio->on_stop_tail = [&record](Clock::time_point arrived, Clock::time_point ended) {
    record.mark("tail_begin", arrived);
    record.mark("tail_end", ended);
  };
  app.manage<dictation::AudioServices>(audio);

  app.manage<dictation::ClipboardAccess>(
      std::make_shared<dictation::ClipboardAccess>(dictation::ClipboardAccess{
          std::make_shared<MarkedClipboard>(
              platform::create_gtk_clipboard(
                  [&shell](std::function<void()> fn) { shell.post_to_ui(std::move(fn)); }),
              record),
          {}}));
  app.manage<dictation::ChordSender>(std::make_shared<MarkedChords>(app, record));

  app.events().listen("recording-state", [&record](const nlohmann::json& payload) {
    if (payload == "recording") record.mark("overlay_recording");
    if (payload == "processing") record.mark("overlay_processing");
  });
  app.events().listen("hide-overlay-requested",
                      [&record](const nlohmann::json&) { record.mark("overlay_hide"); });
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("KELO_BENCH_RECORD");
  const ProbeRecordWriter record(path != nullptr ? path : "/dev/null");
  const bench::LogLineClock log(
      [&record](Clock::time_point at, const std::string& text) { record.log(at, text); });

  app::EntryHooks hooks;
  hooks.before_setup = [&record](core::AppHandle& app, platform::DesktopShell& shell) {
    register_marked_seams(app, shell, record);
  };
  const dictation::SessionEntryPoints session = dictation::session_entry_points();
  hooks.session = dictation::SessionEntryPoints{
      [&record, hotkey = session.hotkey_event](core::AppHandle& app, bool pressed) {
        record.mark(pressed ? "hotkey_down" : "hotkey_up");
        hotkey(app, pressed);
      },
      session.escape_pressed};
  const int code = app::runtime_entry(argc, argv, hooks);
  // Ended here: the web processes may still hold the log pipe, whose reader would wait for them.
  std::fflush(nullptr);
  std::_Exit(code);
}
