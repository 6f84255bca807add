/*
 * Fetches one pinned file in a single blocking call, going to the network only for what the disk
 * cannot supply. Download::run registers a cancellation watch and then lets run_steps lead the
 * way: destination check, free space, partial file, request_body, receive_body, finish. These
 * steps share partial_, offset_ and received_, so their order matters: offset_ must be settled
 * before the Range header is built, and the response must be judged before the partial file is
 * opened. Failures travel back as error texts, and run replaces them with the cancellation text
 * when the key has been recorded.
 */
#include "artifacts/download_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <stop_token>

#include "artifacts/artifact_state.h"
#include "artifacts/partial_file.h"
#include "net/http_status.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs before a Content-Range value is parsed or quoted in an error text, so control bytes and
// non-ASCII bytes never reach a message. The cast makes a byte such as 0xE9 compare as 233 even
// where char is signed. An empty value passes.
bool visible_ascii_or_tab(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

// One call of the engine: the request, the context and the state that lives for the call.
class Download {
 public:
  // Only references are kept, so the request and the context must outlive this object.
  Download(const ArtifactDownloadRequest& request, const DownloadContext& context)
      : request_(request),
        context_(context),
        options_(context.options),
        spec_(request.spec),
        label_(request.spec.label) {}

  // The steps, and then the rule that a download the user cancelled ends as cancelled: whatever
  // ended it once the key is recorded (a request or chunk cut short by the cancel, or any failure
  // of a step), the outcome is the cancellation, with the partial file removed as at a check.
  util::Result<fs::path> run() {
    // Declared outside the if so that the watch lasts until run returns. The lambda holds a copy
    // of stop_, which shares its stop state, so stopping the copy ends the wait on this object's
    // token.
    std::optional<CancellationWatch> watch;
    if (context_.registries != nullptr) {
      watch.emplace(context_.registries->watch_download_cancellation(
          request_.cancel_key, [stop = stop_]() mutable { stop.request_stop(); }));
    }
    auto outcome = run_steps();
    // A success stands even if the key was recorded after the last check, because the file is
    // already in place. An outcome that already carries the cancellation text needs no second
    // cleanup.
    if (outcome || outcome.error() == cancelled_text() || context_.registries == nullptr ||
        !context_.registries->is_download_cancelled(request_.cancel_key)) {
      return outcome;
    }
    // An empty partial_ means the steps ended before the partial path was known, so there is
    // nothing to remove.
    if (partial_.empty()) return util::fail(cancelled_text());
    return end_cancelled();
  }

 private:
  std::string cancelled_text() const { return "Download of '" + label_ + "' cancelled"; }
  util::Result<fs::path> run_steps();

  // Counts are absolute positions in the file, not increments, and they can go backwards when a
  // resume turns into a fresh start.
  void report(std::uint64_t bytes) const {
    if (!request_.progress) return;
    try {
      request_.progress(bytes);
    } catch (...) {
      // Progress is the caller's business; it never ends a download.
    }
  }

  bool cancelled(CancelPoint point) const {
    // The hook comes first so that a key it records is seen by this same check.
    if (options_.before_cancel_check) options_.before_cancel_check(point);
    return context_.registries != nullptr &&
           context_.registries->is_download_cancelled(request_.cancel_key);
  }

  // If the partial file cannot be discarded, that error is returned instead of the cancellation
  // text. Coming from a step, it makes run try the removal once more, since the text differs and
  // the key is recorded.
  util::Error end_cancelled() const {
    if (auto discarded = discard_cancelled_partial(partial_, label_, options_.faults); !discarded) {
      return util::fail(discarded.error());
    }
    return util::fail(cancelled_text());
  }

  util::Status prepare_folder(const fs::path& folder) const;
  // Steps 9 to 11: the request, the judgement of its answer, the open partial file.
  util::Result<std::unique_ptr<net::HttpStream>> request_body(std::optional<PartialFile>& file);
  util::Result<fs::path> receive_body(net::HttpStream& stream, PartialFile& file);
  util::Result<fs::path> finish(PartialFile& file);

  const ArtifactDownloadRequest& request_;
  const DownloadContext& context_;
  const DownloadEngineOptions& options_;
  const ArtifactSpec& spec_;
  const std::string& label_;
  // Empty until run_steps has worked out the path; run relies on that to tell whether there is
  // anything to discard.
  fs::path partial_;
  // Bytes of the partial file that are kept, and so the start of the requested range. It returns
  // to 0 whenever the partial file is given up.
  std::uint64_t offset_ = 0;
  // Length of the file so far, resumed bytes included, so it can be compared directly with
  // spec_.size.
  std::uint64_t received_ = 0;
  // Stopped by a cancellation of the key: ends a request or a chunk that is being awaited.
  std::stop_source stop_;
};

util::Status Download::prepare_folder(const fs::path& folder) const {
  // A nonzero value from the fault hook is treated as an errno and skips the real call. A folder
  // that already exists is no error for create_directories.
  int error = options_.faults ? options_.faults(FileOp::CreateDirectory, folder) : 0;
  if (error == 0) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    error = ec.value();
  }
  if (error == 0) return util::ok_status();
  return util::fail("Failed to create artifact directory '" + display_path(folder) +
                    "': " + util::os_error_text(error));
}

util::Result<fs::path> Download::run_steps() {
  if (auto valid = validate_artifact_spec(spec_); !valid) return util::fail(valid.error());
  util::Runtime& runtime = *context_.runtime;
  const fs::path folder = request_.destination.parent_path();
  // A bare file name has an empty parent path. There is then no folder to create, and the free
  // space check further down is skipped too.
  if (!folder.empty()) {
    if (auto made = prepare_folder(folder); !made) return util::fail(made.error());
  }

  // Two different negatives: an error means the check itself failed and ends the download, while
  // false means the pinned file is not there and the work goes on.
  auto installed = inspect_installed_artifact(runtime, request_.destination, spec_);
  if (!installed) return util::fail(installed.error());
  if (*installed) {
    // Returns the plain text instead of calling end_cancelled, because partial_ is still empty
    // here.
    if (cancelled(CancelPoint::kInstalled)) return util::fail(cancelled_text());
    report(spec_.size);
    return request_.destination;
  }

  // The need is worked out from the full pinned size; bytes already held by a partial file are not
  // subtracted.
  if (!folder.empty()) {
    if (auto room = ensure_free_disk_space(folder, artifact_free_space_need(spec_.size), label_,
                                           options_.free_space);
        !room) {
      return util::fail(room.error());
    }
  }
  auto partial = partial_artifact_path(request_.destination, spec_);
  if (!partial) return util::fail(partial.error());
  partial_ = std::move(partial).value();

  struct stat info {};
  // With a pinned size of 1000, a partial file of 400 bytes gives offset_ 400, one of 1000 bytes
  // goes to the full check below, and one of 1200 bytes is removed. A missing file leaves offset_
  // at 0; any other stat error ends the download, since the state of the path is unknown.
  if (::stat(partial_.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      return util::fail("Failed to inspect partial artifact '" + display_path(partial_) +
                        "': " + util::os_error_text(error));
    }
  } else if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= spec_.size) {
    offset_ = static_cast<std::uint64_t>(info.st_size);
  } else {
    if (auto removed = remove_file_if_present(partial_, options_.faults); !removed) {
      return util::fail(removed.error());
    }
  }

  // Nothing is left to request at this length, and a range starting at the end could not be
  // satisfied. The file is either verified and installed without the network, or removed so that
  // the download starts from 0.
  if (offset_ == spec_.size) {
    auto complete = inspect_installed_artifact(runtime, partial_, spec_);
    if (!complete) return util::fail(complete.error());
    if (*complete) {
      if (cancelled(CancelPoint::kCompletePartial)) return end_cancelled();
      if (auto done =
              install_artifact_in_worker(runtime, partial_, request_.destination, options_.faults);
          !done) {
        return util::fail(done.error());
      }
      report(spec_.size);
      return request_.destination;
    }
    if (auto removed = remove_file_if_present(partial_, options_.faults); !removed) {
      return util::fail(removed.error());
    }
    offset_ = 0;
  }
  if (cancelled(CancelPoint::kBeforeRequest)) return end_cancelled();

  // Filled by request_body, which returns a stream only after it has opened the file, so
  // dereferencing it after the error check is valid.
  std::optional<PartialFile> file;
  auto stream = request_body(file);
  if (!stream) return util::fail(stream.error());
  return receive_body(**stream, *file);
}

util::Result<std::unique_ptr<net::HttpStream>> Download::request_body(
    std::optional<PartialFile>& file) {
  // Limits the loop to two requests: the first 416 on a resume drops the partial file and asks
  // again for the whole, and a second one is reported as an error.
  bool restarted = false;
  for (;;) {
    report(offset_);
    net::HttpRequest request;
    request.method = "GET";
    request.url = spec_.url;
    // Lengths, ranges and the digest all refer to the file's own bytes, so the server is asked not
    // to apply a content coding.
    request.headers.push_back({"Accept-Encoding", "identity"});
    // An offset_ of 400 sends "bytes=400-", meaning from the 401st byte to the end.
    if (offset_ > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(offset_) + "-"});
    net::StreamOptions stream_options = options_.stream;
    stream_options.max_redirects = kArtifactMaxRedirects;
    stream_options.head_timeout = request_.stall_timeout;
    // The token lets a cancellation end the wait for the response head.
    auto opened = request_.client->open(request, stream_options, stop_.get_token());
    if (!opened) return util::fail("Failed to download '" + label_ + "': " + opened.error());
    std::unique_ptr<net::HttpStream> stream = std::move(opened).value();

    const int status = stream->status();
    const auto length = stream->content_length();
    PartialFile::Mode mode = PartialFile::Mode::kTruncate;
    // The server sends the whole file, even if a range was asked for, so resumed bytes are dropped
    // and progress goes back to 0. A missing length is accepted here, because receive_body and
    // finish count the bytes themselves.
    if (status == 200) {
      if (length && *length != spec_.size) {
        return util::fail("Unexpected response size for '" + label_ + "': expected " +
                          std::to_string(spec_.size) + ", server advertised " +
                          std::to_string(*length));
      }
      if (offset_ > 0) {
        offset_ = 0;
        report(0);
      }
    } else if (status == 206) {
      const auto header = stream->header("Content-Range");
      if (!header) {
        return util::fail("Server returned 206 for '" + label_ + "' without Content-Range");
      }
      if (!visible_ascii_or_tab(*header)) {
        return util::fail("Invalid Content-Range for '" + label_ + "'");
      }
      auto range = parse_content_range(*header);
      if (!range) return util::fail(range.error());
      // Start and total must match exactly, or the appended bytes would land at the wrong
      // position. The end is not compared here; a body that stops early is caught by the length
      // check in finish.
      if (range->start != offset_ || range->total != spec_.size) {
        return util::fail("Unexpected Content-Range for '" + label_ + "': expected bytes " +
                          std::to_string(offset_) + "-/" + std::to_string(spec_.size) + ", got " +
                          std::string(*header));
      }
      // Both ends are inclusive: "bytes 400-999/1000" covers 999 - 400 + 1 = 600 bytes.
      const std::uint64_t range_length = range->end - range->start + 1;
      if (length && *length != range_length) {
        return util::fail("Partial response length mismatch for '" + label_ +
                          "': header range has " + std::to_string(range_length) +
                          " bytes, body advertises " + std::to_string(*length));
      }
      if (offset_ > 0) {
        mode = PartialFile::Mode::kAppend;
        // The length was read before the request went out. It is read again because appending to a
        // file that changed meanwhile would join pieces that do not belong together.
        auto on_disk = recheck_partial_artifact(partial_);
        if (!on_disk) return util::fail(on_disk.error());
        if (*on_disk != offset_) {
          return util::fail("Partial artifact changed during resume: expected " +
                            std::to_string(offset_) + " bytes, found " + std::to_string(*on_disk));
        }
      }
    } else if (status == 416 && offset_ > 0 && !restarted) {
      // Lets go of the refused response before the loop opens another one.
      stream.reset();
      if (auto removed = remove_file_if_present(partial_, options_.faults); !removed) {
        return util::fail(removed.error());
      }
      offset_ = 0;
      restarted = true;
      continue;
    } else {
      return util::fail("Failed to download '" + label_ + "': HTTP " + net::status_text(status));
    }

    // Opened only after the answer has been accepted, so a response refused above does not touch
    // the bytes kept for a later resume.
    auto opened_file = PartialFile::open(partial_, mode, context_.runtime, options_.faults);
    if (!opened_file) {
      return util::fail("Failed to open partial artifact '" + display_path(partial_) +
                        "': " + opened_file.error());
    }
    file.emplace(std::move(opened_file).value());
    if (mode == PartialFile::Mode::kAppend) {
      // The resumed bytes are hashed once, now; everything after them is hashed as it is written.
      auto hashed =
          context_.runtime
              ->spawn_blocking("Artifact verification",
                               [&file, offset = offset_] { return file->hash_existing(offset); })
              .wait();
      // Two layers can fail: the outer result is the job itself, the inner one is the hashing. The
      // job may refer to file because wait() keeps this call here until it is done.
      if (!hashed) return util::fail(hashed.error());
      if (!*hashed) return util::fail(hashed->error());
    }
    return stream;
  }
}

util::Result<fs::path> Download::receive_body(net::HttpStream& stream, PartialFile& file) {
  received_ = offset_;
  // Based on the full size even when resuming, and counted from here, so neither the wait for the
  // response head nor the hashing of resumed bytes uses it up.
  const auto budget =
      artifact_time_budget(spec_.size, options_.min_time_budget, options_.budget_rate);
  const auto deadline = Clock::now() + budget;
  const auto stall_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(request_.stall_timeout).count();
  std::string chunk;
  chunk.reserve(options_.stream.chunk_bytes);
  for (;;) {
    // Looked at only between chunks, so a wait that starts just before the deadline can still last
    // up to one stall timeout.
    if (Clock::now() >= deadline) {
      return util::fail("Download of '" + label_ + "' exceeded its overall time budget (" +
                        std::to_string(budget.count()) +
                        " seconds); the link is too slow or stalled; partial data was kept");
    }
    if (cancelled(CancelPoint::kBody)) {
      file.close();
      return end_cancelled();
    }
    std::string error;
    const auto read = stream.next_chunk(chunk, request_.stall_timeout, &error);
    if (read == net::HttpStream::Read::kTimedOut) {
      return util::fail("Download of '" + label_ + "' stalled for more than " +
                        std::to_string(stall_seconds) + " seconds; partial data was kept");
    }
    if (read == net::HttpStream::Read::kFailed) {
      return util::fail("Connection failed while downloading '" + label_ + "': " + error +
                        "; partial data was kept");
    }
    if (read == net::HttpStream::Read::kEnd) break;
    const std::uint64_t n = chunk.size();
    // Tested before the addition, since a wrapped sum would look small and slip past the size
    // check below.
    if (received_ > UINT64_MAX - n) {
      return util::fail("Download byte count overflow for '" + label_ + "'");
    }
    received_ += n;
    // Checked before the write, so surplus bytes never reach the disk. With 1000 pinned and 990
    // received, a chunk of 20 gives 1010: the content cannot be the pinned file, so the partial
    // file is removed, not kept.
    if (received_ > spec_.size) {
      file.close();
      if (auto removed = remove_file_if_present(partial_, options_.faults); !removed) {
        return util::fail(removed.error());
      }
      return util::fail("Download of '" + label_ + "' exceeded its pinned size");
    }
    if (auto written = file.write(chunk); !written) {
      return util::fail("Failed to write partial artifact '" + display_path(partial_) +
                        "': " + written.error());
    }
    // Reported after the write, so the count never runs ahead of what was handed to the file.
    report(received_);
  }
  return finish(file);
}

util::Result<fs::path> Download::finish(PartialFile& file) {
  // Writes go straight to the descriptor, so there is nothing to flush before the sync.
  if (auto synced = file.sync(); !synced) {
    return util::fail("Failed to persist partial artifact '" + display_path(partial_) +
                      "': " + synced.error());
  }
  file.close();
  if (received_ != spec_.size) {
    return util::fail("Incomplete download of '" + label_ + "': " + std::to_string(received_) +
                      " of " + std::to_string(spec_.size) + " bytes; partial data was kept");
  }
  if (cancelled(CancelPoint::kAfterBody)) return end_cancelled();
  // Covers the resumed bytes hashed in request_body and every chunk written since, so the file is
  // not read again.
  const std::string digest = file.finish_digest();
  if (!util::same_hex_digest(digest, spec_.sha256)) {
    // Removed because the length is already complete: no resume could repair wrong content.
    if (auto removed = remove_file_if_present(partial_, options_.faults); !removed) {
      return util::fail(removed.error());
    }
    return util::fail("SHA-256 verification failed for '" + label_ + "': expected " + spec_.sha256 +
                      ", got " + digest);
  }
  // The last look at the key. A cancellation recorded during the installation does not undo it,
  // and run then returns the success.
  if (cancelled(CancelPoint::kAfterVerification)) return end_cancelled();
  if (auto done = install_artifact_in_worker(*context_.runtime, partial_, request_.destination,
                                             options_.faults);
      !done) {
    return util::fail(done.error());
  }
  report(spec_.size);
  return request_.destination;
}

}  // namespace

std::chrono::seconds artifact_time_budget(std::uint64_t size, std::chrono::seconds minimum,
                                          std::uint64_t rate) {
  // At the default rate, 100,000,000 bytes give 2000 seconds, which beats the 600 second minimum;
  // 10,000,000 bytes give 200, so the minimum applies. The test for 0 avoids a division by zero.
  const std::uint64_t by_rate = rate == 0 ? UINT64_MAX : size / rate;
  // A negative minimum becomes 0 first; cast directly to unsigned it would turn into a huge
  // number.
  const auto floor = static_cast<std::uint64_t>(std::max<std::int64_t>(minimum.count(), 0));
  const std::uint64_t seconds = std::max(floor, by_rate);
  // Far beyond any real download; keeps the deadline arithmetic in range.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCeiling)));
}

util::Result<std::uint64_t> recheck_partial_artifact(const fs::path& partial) {
  struct stat info {};
  // A missing file is an error here, unlike in run_steps, because a resume has already counted on
  // its bytes.
  if (::stat(partial.c_str(), &info) != 0) {
    return util::fail("Failed to re-check partial artifact '" + display_path(partial) +
                      "': " + util::last_os_error_text());
  }
  return static_cast<std::uint64_t>(info.st_size);
}

util::Result<fs::path> download_pinned_artifact(const ArtifactDownloadRequest& request,
                                                const DownloadContext& context) {
  // Download dereferences the runtime and the client without testing them, so both are checked
  // before it is built.
  if (context.runtime == nullptr) return util::fail("The download engine has no runtime");
  if (!request.client)
    return util::fail("Failed to download '" + request.spec.label + "': no HTTP client");
  return Download(request, context).run();
}

util::Result<fs::path> download_pinned_artifact(const core::AppHandle& app,
                                                const ArtifactDownloadRequest& request) {
  auto state = app.try_state<ArtifactState>();
  DownloadContext context;
  context.runtime = &app.runtime();
  // Without a managed ArtifactState the pointer is null: no watch is registered and no check finds
  // a cancellation.
  context.registries = state ? &state->download_registries : nullptr;
  return download_pinned_artifact(request, context);
}

}  // namespace kelo::artifacts
