// A paste delivery's clipboard cycle with 1 MB on the clipboard, on a private Xvfb: save every
// format the owner offers (the 1 MB arrives in pieces), put the transcript there, send the chord
// (a no-op here: the keys belong to the keyboard simulation), and put the saved formats back.
// The fixed pause between chord and restore (400 ms) is not part of the figure.
//
// Owners: xclip offering one text format, and a GTK-like owner offering the same 1 MB under the
// six text formats a GTK editor offers (all six are saved, as they may differ). Baselines in the
// same run: one in-process read of the 1 MB text, and `xclip -o` reading it as a separate program.
#include <benchmark/benchmark.h>

#include "dictation/clipboard/clipboard_paste.h"
#include "dictation/clipboard/clipboard_snapshot.h"
#include "dictation/clipboard/gtk_test_desktop.h"

namespace {

using kelo::testing::ChildProcess;
using kelo::testing::GtkTestDesktop;
using namespace kelo::dictation;

ClipboardAccess gtk_access() {
  ClipboardAccess access;
  access.clipboard = kelo::platform::create_gtk_clipboard(GtkTestDesktop::poster());
  return access;
}

const char* const kGtkTextTargets[] = {"UTF8_STRING", "TEXT",       "COMPOUND_TEXT",
                                       "STRING",      "text/plain", "text/plain;charset=utf-8"};

const std::string& megabyte() {
  static const std::string text = [] {
    std::string out;
    for (int line = 0; out.size() < 1024 * 1024; ++line) {
      out += "line " + std::to_string(line) + ": plain ASCII text of a large copied document\n";
    }
    out.resize(1024 * 1024);
    return out;
  }();
  return text;
}

std::filesystem::path megabyte_file(GtkTestDesktop& desktop) {
  const auto path = desktop.folder() / "megabyte.txt";
  static const bool written = (kelo::testing::write_file(path, megabyte()), true);
  (void)written;
  return path;
}

// Another program takes the clipboard with the 1 MB; waits until it serves it. Kelo gives up what
// it owns first, so the formats seen afterwards are the new owner's.
std::unique_ptr<ChildProcess> offer(GtkTestDesktop& desktop, ClipboardAccess& access,
                                    bool gtk_like) {
  (void)access.clipboard->clear();
  const std::string file = megabyte_file(desktop).string();
  std::vector<std::string> argv;
  if (gtk_like) {
    argv = {KELO_CLIPBOARD_PEER, "own"};
    for (const char* target : kGtkTextTargets) argv.push_back(std::string(target) + "=" + file);
  } else {
    argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file};
  }
  auto owner = std::make_unique<ChildProcess>(argv, desktop.child_options());
  kelo::testing::wait_until([&] {
    const auto targets = desktop.clipboard_as("TARGETS");
    return targets && targets->find("UTF8_STRING") != std::string::npos &&
           (!gtk_like || targets->find("COMPOUND_TEXT") != std::string::npos);
  });
  return owner;
}

void run_cycle(benchmark::State& state, bool gtk_like) {
  auto* desktop = GtkTestDesktop::get();
  if (desktop == nullptr) return state.SkipWithError("no private X display with GTK");
  ClipboardAccess access = gtk_access();
  SessionState session(false);
  std::size_t saved_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto owner = offer(*desktop, access, gtk_like);
    state.ResumeTiming();

    PasteAttempt attempt = paste_text_through_clipboard(
        access, session, "the dictated sentence", [] { return true; }, [] { return true; });
    restore_clipboard_after_paste(access, session, 0, attempt.backup, "the dictated sentence");

    state.PauseTiming();
    saved_bytes = 0;
    for (const auto& item : attempt.backup.items) saved_bytes += item.bytes.size();
    if (attempt.outcome != PasteOutcome::Pasted ||
        desktop->clipboard_as("UTF8_STRING") != megabyte()) {
      state.SkipWithError("the clipboard did not come back byte for byte");
    }
    owner.reset();
    state.ResumeTiming();
  }
  state.counters["saved_MB"] = static_cast<double>(saved_bytes) / (1024.0 * 1024.0);
}

void BM_PasteCycle1MBOneFormat(benchmark::State& state) { run_cycle(state, false); }
BENCHMARK(BM_PasteCycle1MBOneFormat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PasteCycle1MBSixTextFormats(benchmark::State& state) { run_cycle(state, true); }
BENCHMARK(BM_PasteCycle1MBSixTextFormats)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Baseline: the unavoidable part, one read of the 1 MB text into Kelo.
void BM_BaselineReadText1MB(benchmark::State& state) {
  auto* desktop = GtkTestDesktop::get();
  if (desktop == nullptr) return state.SkipWithError("no private X display with GTK");
  ClipboardAccess access = gtk_access();
  auto owner = offer(*desktop, access, false);
  for (auto _ : state) {
    auto text = access.clipboard->read_text(kelo::platform::Selection::Clipboard);
    if (!text || *text != megabyte()) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_BaselineReadText1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Baseline: another program reading the same 1 MB (process start included).
void BM_BaselineXclipOut1MB(benchmark::State& state) {
  auto* desktop = GtkTestDesktop::get();
  if (desktop == nullptr) return state.SkipWithError("no private X display with GTK");
  ClipboardAccess access = gtk_access();
  auto owner = offer(*desktop, access, false);
  for (auto _ : state) {
    if (desktop->clipboard_as("UTF8_STRING") != megabyte()) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_BaselineXclipOut1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
