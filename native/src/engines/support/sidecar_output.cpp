/*
 * Drains the output pipes of a child process on threads of their own. For a server, one pump per
 * stream cuts the bytes into lines, and each line is filtered, redacted if needed, kept in a
 * bounded ring shared by both pumps, and logged. The pumps also share a notice that runs one
 * registered action when the child ends. Separately, a pipe can be read whole on a thread and its
 * bytes collected by joining it.
 */
#include "engines/support/sidecar_output.h"

#include <vector>

#include "diagnostics/logger.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {

util::GuardedLock<std::deque<std::string>> lock_sidecar_diagnostics(SidecarDiagnostics& ring) {
  auto guard = ring.lines.lock();
  if (guard.was_poisoned()) diagnostics::log_error("State", ring.lines.recovery_message());
  return guard;
}

void record_sidecar_output_line(SidecarDiagnostics& ring, std::string_view line) {
  // Cut to the character limit before the lock is taken, so the ring holds bounded lines and the
  // lock is held briefly.
  std::string stored(util::utf8_prefix(line, MAX_SIDECAR_DIAGNOSTIC_LINE_CHARS));
  auto lines = lock_sidecar_diagnostics(ring);
  // A full ring loses its oldest line, so the tail shows the latest output.
  if (lines->size() >= MAX_SIDECAR_DIAGNOSTIC_LINES) lines->pop_front();
  lines->push_back(std::move(stored));
}

std::string sidecar_output_tail(SidecarDiagnostics& ring) {
  std::vector<std::string> copy;
  {
    // Only the copy is made under the lock; the pumps can go on recording while the text is
    // joined. Lines "a" and "b" give "a | b", an empty ring gives an empty string.
    auto lines = lock_sidecar_diagnostics(ring);
    copy.assign(lines->begin(), lines->end());
  }
  std::string tail;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i > 0) tail += " | ";
    tail += copy[i];
  }
  return tail;
}

bool is_dropped_sidecar_line(std::string_view line) {
  if (line.find(kDroppedSidecarLine) != std::string_view::npos) return true;
  // The code must end there: "asio.system:1040" is another error.
  for (auto at = line.find(kDroppedSidecarLineLinux); at != std::string_view::npos;
       at = line.find(kDroppedSidecarLineLinux, at + 1)) {
    // A digit right after the match means a longer code, so the search goes on from the next
    // position; a later match in the same line can still count. A match at the very end of the
    // line is accepted without reading past it.
    const std::size_t end = at + kDroppedSidecarLineLinux.size();
    if (end == line.size() || line[end] < '0' || line[end] > '9') return true;
  }
  return false;
}

// True for stderr lines that are not worth a warning. The caller has already put them in the ring,
// so they still show up in the tail.
bool is_routine_sherpa_log_line(std::string_view line) {
  bool blank = true;
  util::for_each_code_point(line, [&](char32_t cp) {
    if (!util::is_unicode_white_space(cp)) blank = false;
  });
  if (blank) return true;
  const auto has = [&](std::string_view part) { return line.find(part) != std::string_view::npos; };
  if (has("parse-options.cc:Read:")) return true;
  if (has("offline-websocket-server.cc:main:")) {
    const std::string_view started = " Started!";
    // The size test comes first because the subtraction would wrap around for a line shorter than
    // the ending.
    const bool ends_started =
        line.size() >= started.size() && line.substr(line.size() - started.size()) == started;
    return ends_started || has(" Listening on: ") || has(" Number of work threads: ");
  }
  if (has("offline-websocket-server-impl.cc:")) {
    // Both parts of a pair must be present; another message from the same source file stays a
    // warning.
    return (has(":Decode:") && has(" size: ")) ||
           (has(":OnOpen:") && has("Number of active connections:")) ||
           (has(":OnClose:") && has("Number of active connections:"));
  }
  return false;
}

namespace {

enum class Stream { Stdout, Stderr };

// Handles one line without its line feed. Redaction comes before both the ring and the log, so the
// two receive the same text, and dropped lines reach neither.
void handle_line(SidecarDiagnostics& ring, std::string raw, Stream stream,
                 const SidecarSpeechPolicy& policy) {
  // Lines ending in CR LF leave one carriage return after the split at the line feed.
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  // A child may print paths in another encoding; the pipe must still be drained to the end.
  std::string line = util::is_valid_utf8(raw) ? std::move(raw) : util::to_valid_utf8(raw);
  if (is_dropped_sidecar_line(line)) return;
  if (policy.carries_speech_text && policy.carries_speech_text(line)) {
    line = diagnostics::redact_speech_text(line, policy.log_speech_text);
  }
  record_sidecar_output_line(ring, line);
  // Stdout lines are logged as they come; the routine filter applies to stderr alone.
  if (stream == Stream::Stdout) {
    diagnostics::log_event("INFO", "Sidecar", line);
  } else if (!is_routine_sherpa_log_line(line)) {
    diagnostics::log_event("WARN", "Sidecar", line);
  }
}

// Reads until the pipe ends or a read fails, and reports the child's end once when a notice was
// given.
void pump(std::shared_ptr<SidecarDiagnostics> ring, platform::PipeReader pipe, Stream stream,
          const SidecarSpeechPolicy& policy, const std::shared_ptr<ChildEndNotice>& end) {
  std::vector<char> buffer(kPumpBufferBytes);
  std::string pending;
  // Without a notice there is no end to watch for, so the loop goes straight to blocking reads.
  bool end_seen = !end;
  for (;;) {
    if (!end_seen) {
      // A program the child left behind may keep the pipe open: the child's end is told anyway.
      auto readable = pipe.wait_readable_or_end(end->watch());
      // False means the child ended with nothing to read yet. The loop then goes on with plain
      // reads until the pipe itself ends. A failed wait falls through to the read.
      if (readable && !*readable) {
        end_seen = true;
        end->child_ended();
        continue;
      }
    }
    auto got = pipe.read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    // A chunk may hold several lines or part of one. From "ab\ncd", "ab" is handled now and "cd"
    // waits in pending for the next chunk.
    for (;;) {
      const auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, newline));
      handle_line(*ring, std::move(pending), stream, policy);
      // The string was moved from, so it is put back to a known empty state before the next line
      // is gathered.
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without a line feed still counts.
  if (!pending.empty()) handle_line(*ring, std::move(pending), stream, policy);
  pipe.close();
  // The pipe can end before the loop has seen the child end, so the watch is asked once more;
  // otherwise the registered action might not run.
  if (!end_seen && end->watch().ended(kChildEndAfterOutput)) end->child_ended();
}

}  // namespace

void ChildEndNotice::on_end(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
  // The child may have ended before the action was registered; it then runs here, still under the
  // mutex.
  if (ended_ && action_) action_();
}

// Actions run with the mutex held, so this waits for one in progress; after it returns, the
// cancelled action no longer runs and what it refers to may go away.
void ChildEndNotice::cancel() {
  std::lock_guard lock(mutex_);
  action_ = nullptr;
}

void ChildEndNotice::child_ended() {
  std::lock_guard lock(mutex_);
  // Both pumps may report the same end; the first report counts.
  if (ended_) return;
  ended_ = true;
  if (action_) action_();
}

void pump_sidecar_stdout(std::shared_ptr<SidecarDiagnostics> ring, platform::PipeReader pipe,
                         SidecarSpeechPolicy policy, std::shared_ptr<ChildEndNotice> end) {
  pump(std::move(ring), std::move(pipe), Stream::Stdout, policy, end);
}

void pump_sidecar_stderr(std::shared_ptr<SidecarDiagnostics> ring, platform::PipeReader pipe,
                         SidecarSpeechPolicy policy, std::shared_ptr<ChildEndNotice> end) {
  pump(std::move(ring), std::move(pipe), Stream::Stderr, policy, end);
}

SidecarLogReaders spawn_sidecar_log_readers(platform::ChildProcess& child,
                                            const SidecarSpeechPolicy& policy) {
  SidecarLogReaders readers;
  readers.diagnostics = std::make_shared<SidecarDiagnostics>();
  readers.end_notice = std::make_shared<ChildEndNotice>(platform::ChildEndWatch(child));
  struct StreamSpec {
    std::optional<platform::PipeReader> pipe;
    const char* stream;
    const char* thread_name;
    void (*body)(std::shared_ptr<SidecarDiagnostics>, platform::PipeReader, SidecarSpeechPolicy,
                 std::shared_ptr<ChildEndNotice>);
    std::optional<util::NamedThread>* slot;
  };
  StreamSpec streams[] = {
      {child.take_stdout(), "stdout", "parakeet-stdout-reader", &pump_sidecar_stdout,
       &readers.stdout_reader},
      {child.take_stderr(), "stderr", "parakeet-stderr-reader", &pump_sidecar_stderr,
       &readers.stderr_reader},
  };
  for (auto& s : streams) {
    if (!s.pipe) continue;
    // A failure here is only logged; the pipe is read all the same.
    if (auto marked = s.pipe->ensure_not_inheritable(); !marked) {
      diagnostics::log_warn("Sidecar", std::string("Could not mark the Parakeet ") + s.stream +
                                           " pipe as non-inheritable: " + marked.error());
    }
    // Shared with the thread's function so that the pipe can still be closed here if the thread
    // does not start.
    auto shared_pipe = std::make_shared<platform::PipeReader>(std::move(*s.pipe));
    auto thread = util::spawn_named_thread(
        s.thread_name, [ring = readers.diagnostics, shared_pipe, body = s.body, policy,
                        end = readers.end_notice](std::stop_token) mutable {
          body(std::move(ring), std::move(*shared_pipe), policy, std::move(end));
        });
    if (!thread) {
      diagnostics::log_warn("Sidecar", std::string("Could not start the Parakeet ") + s.stream +
                                           " reader: " + thread.error());
      // If the read end stayed open with nobody reading, the child could block once the pipe was
      // full.
      shared_pipe->close();
      continue;
    }
    s.slot->emplace(std::move(*thread));
  }
  return readers;
}

// Blocks until each pump has finished, so the pipes must be about to end. The slots are emptied
// first, which makes a second call do nothing.
void join_log_reader_threads(SidecarLogReaders& readers) {
  for (auto* slot : {&readers.stdout_reader, &readers.stderr_reader}) {
    if (!*slot) continue;
    auto thread = std::move(**slot);
    slot->reset();
    if (thread.joinable()) (void)thread.join();
  }
}

util::Result<std::string> read_pipe_to_end(std::string_view label, platform::PipeReader pipe) {
  std::string bytes;
  std::vector<char> buffer(kPumpBufferBytes);
  for (;;) {
    auto got = pipe.read(buffer.data(), buffer.size());
    // A read error discards the bytes gathered so far; the caller gets the whole output or an
    // error.
    if (!got) {
      pipe.close();
      return util::fail("Failed to read " + std::string(label) + ": " + got.error());
    }
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  pipe.close();
  return bytes;
}

util::Result<PipeReaderThread> spawn_pipe_reader(std::string thread_name, std::string label,
                                                 platform::PipeReader pipe) {
  // Stays empty until the reader has finished; thread and caller share it, so it outlives
  // whichever lets go first.
  auto result = std::make_shared<std::optional<util::Result<std::string>>>();
  auto shared_pipe = std::make_shared<platform::PipeReader>(std::move(pipe));
  auto thread = util::spawn_named_thread(
      std::move(thread_name), [result, shared_pipe, label = std::move(label)](std::stop_token) {
        result->emplace(read_pipe_to_end(label, std::move(*shared_pipe)));
      });
  if (!thread) return util::fail(thread.error());
  return PipeReaderThread{std::move(*thread), std::move(result)};
}

util::Result<std::string> join_pipe_reader(PipeReaderThread& reader, std::string_view label) {
  // The result has no lock of its own: the join is what makes it ready to read here.
  const auto joined = reader.thread.joinable() ? reader.thread.join() : util::Status{};
  if (!joined || !reader.result || !reader.result->has_value()) {
    return util::fail(std::string(label) + " reader panicked");
  }
  auto out = std::move(**reader.result);
  // The result can be taken once; a second call finds it empty and returns the failure above.
  reader.result->reset();
  return out;
}

}  // namespace kelo::engines
